// A few values made from a request's text, kept for the next request with
// the same text: bounded in entries and in bytes, the least recently used
// going first. Each value is shared immutably; one handed out stays valid
// after it leaves the cache. Thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace monserver {

template <typename Value>
class RecentCache {
public:
    RecentCache(std::size_t maxEntries, std::size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
    RecentCache(const RecentCache &) = delete;
    RecentCache &operator=(const RecentCache &) = delete;

    // The value kept for exactly this text and tag, else null.
    std::shared_ptr<const Value> find(std::string_view text, std::uint64_t tag) {
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
            if (entry->tag != tag || entry->text != text) continue;
            // The most recently used is last.
            std::rotate(entry.base() - 1, entry.base(), entries_.end());
            return entries_.back().value;
        }
        return nullptr;
    }

    // Keeps `value`, which holds about `bytes` of memory besides the text,
    // making room by dropping the least recently used; an entry larger
    // than the whole cache is not kept.
    void keep(std::string_view text, std::uint64_t tag, std::shared_ptr<const Value> value, std::size_t bytes) {
        const std::size_t size = text.size() + bytes;
        if (maxEntries_ == 0 || size > maxBytes_) return;
        std::lock_guard lock(mutex_);
        for (auto entry = entries_.begin(); entry != entries_.end(); ++entry)
            if (entry->tag == tag && entry->text == text) {  // kept meanwhile by another request
                bytes_ -= entry->size;
                entries_.erase(entry);
                break;
            }
        std::size_t drop = 0;
        while (drop < entries_.size() && (entries_.size() - drop >= maxEntries_ || bytes_ + size > maxBytes_))
            bytes_ -= entries_[drop++].size;
        entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
        entries_.push_back({std::string(text), tag, std::move(value), size});
        bytes_ += size;
    }

    // What the cache holds now: entries, and bytes as keep() counted them.
    std::size_t entries() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }
    std::size_t bytes() const {
        std::lock_guard lock(mutex_);
        return bytes_;
    }

private:
    struct Entry {
        std::string text;
        std::uint64_t tag = 0;
        std::shared_ptr<const Value> value;
        std::size_t size = 0;
    };
    const std::size_t maxEntries_, maxBytes_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;  // least recently used first
    std::size_t bytes_ = 0;
};

}  // namespace monserver
