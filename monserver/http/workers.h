// A fixed set of threads that run jobs, so that the HTTP event loops only
// move bytes. Jobs are queued by key (a user, a peer): at most `perKey` jobs
// of one key run at once, and the keys take turns, so that one key's many
// jobs never hold every thread while another key's job waits.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace monserver {

class Workers {
public:
    Workers(unsigned count, unsigned perKey);
    ~Workers() { finish(); }
    Workers(const Workers &) = delete;
    Workers &operator=(const Workers &) = delete;

    // Once the threads have ended (finish()), a job submitted runs at once
    // on the caller's thread, so that none is left without a thread to run it.
    void submit(const std::string &key, std::function<void()> job);
    // Runs every job submitted, then ends the threads.
    void finish();

private:
    struct Lane {
        std::deque<std::function<void()>> jobs;
        unsigned running = 0;
        bool inTurn = false;  // in turns_
    };
    void work();
    // Puts the lane in line when it has a job that may start, and says so;
    // drops an idle lane.
    bool schedule(const std::string &key, Lane &lane);

    const unsigned perKey_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::string, Lane> lanes_;
    std::deque<std::string> turns_;  // keys with a job that may start, in turn
    bool closing_ = false;
    unsigned live_ = 0;  // threads not yet ended
    std::vector<std::thread> threads_;
};

}  // namespace monserver
