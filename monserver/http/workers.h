// A fixed set of threads that run jobs in the order they were submitted, so
// that the HTTP event loops only move bytes.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace monserver {

class Workers {
public:
    explicit Workers(unsigned count);
    ~Workers() { finish(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    void submit(std::function<void()> job);
    // Runs every job submitted, then ends the threads.
    void finish();

private:
    void work();

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace monserver
