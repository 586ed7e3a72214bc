// A number of bytes shared by many holders: request bodies in flight, or
// answers waiting on their peers. take() never lets the total pass the cap.
#pragma once

#include <atomic>
#include <cstddef>

namespace monserver {

class Budget {
public:
    explicit Budget(std::size_t cap) : cap_(cap) {}
    Budget(const Budget &) = delete;
    Budget &operator=(const Budget &) = delete;

    // False, taking nothing, when `bytes` more would pass the cap.
    bool take(std::size_t bytes) {
        std::size_t used = used_.load(std::memory_order_relaxed);
        do {
            if (bytes > cap_ - used) return false;
        } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
        return true;
    }
    // Takes `bytes` even past the cap; the caller makes room afterwards.
    void force(std::size_t bytes) { used_.fetch_add(bytes, std::memory_order_relaxed); }
    void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    std::size_t used() const { return used_.load(std::memory_order_relaxed); }
    std::size_t cap() const { return cap_; }

private:
    const std::size_t cap_;
    std::atomic<std::size_t> used_{0};
};

}  // namespace monserver
