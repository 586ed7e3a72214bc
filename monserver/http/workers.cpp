#include "monserver/http/workers.h"

#include <algorithm>

namespace monserver {

Workers::Workers(unsigned count, unsigned perKey) : perKey_(std::max(1u, perKey)), live_(count) {
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
}

void Workers::submit(const std::string &key, std::function<void()> job) {
    bool wake = false;
    {
        std::unique_lock lock(mutex_);
        if (live_ == 0) {
            lock.unlock();
            job();
            return;
        }
        Lane &lane = lanes_[key];
        lane.jobs.push_back(std::move(job));
        wake = schedule(key, lane);
    }
    // A job that joins its key's turn in line, or waits for its key's
    // limit, is taken by the thread that takes that turn or ends that job.
    if (wake) ready_.notify_one();
}

void Workers::finish() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    ready_.notify_all();
    for (auto &thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

bool Workers::schedule(const std::string &key, Lane &lane) {
    if (!lane.inTurn && !lane.jobs.empty() && lane.running < perKey_) {
        lane.inTurn = true;
        turns_.push_back(key);
        return true;
    }
    if (lane.jobs.empty() && lane.running == 0 && !lane.inTurn) lanes_.erase(key);
    return false;
}

void Workers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Closing waits for every lane to be empty: a job held back by its
        // key's limit still runs once that key's other jobs end.
        ready_.wait(lock, [this] { return !turns_.empty() || (closing_ && lanes_.empty()); });
        if (turns_.empty()) {
            --live_;
            return;
        }
        const std::string key = std::move(turns_.front());
        turns_.pop_front();
        Lane &lane = lanes_[key];
        lane.inTurn = false;
        std::function<void()> job = std::move(lane.jobs.front());
        lane.jobs.pop_front();
        ++lane.running;
        // Its next job goes to the back of the line. Each turn put in line
        // wakes one thread: this one is busy now.
        const bool wake = schedule(key, lane);
        lock.unlock();
        if (wake) ready_.notify_one();
        job();
        job = nullptr;
        lock.lock();
        Lane &after = lanes_[key];
        --after.running;
        schedule(key, after);
        // A turn this job's end let into line is this thread's to take,
        // and it looks before it waits; only the last job of a closing
        // pool has others to wake.
        if (closing_ && lanes_.empty()) ready_.notify_all();
    }
}

}  // namespace monserver
