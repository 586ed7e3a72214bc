#include "monserver/tokenuse.h"

#include "monserver/store/store.h"

#include <string_view>

namespace monserver {

namespace {
// Tokens not used for this many intervals are forgotten, so that the table
// of times holds only the tokens in use.
constexpr int kForgetAfter = 10;
}  // namespace

TokenUse::TokenUse(Clock::duration interval) : interval_(interval) {}
TokenUse::~TokenUse() = default;

bool TokenUse::note(const std::string &location, const Hash &hash, Clock::time_point now) noexcept {
    try {
        {
            std::lock_guard lock(seen_);
            const auto found = last_.find(hash);
            if (found != last_.end() && now - found->second < interval_) return false;
            if (last_.size() > 1024)
                std::erase_if(last_, [&](const auto &entry) { return now - entry.second > kForgetAfter * interval_; });
        }
        // Another request is writing: this one goes on and a later one writes.
        std::unique_lock write(writing_, std::try_to_lock);
        if (!write.owns_lock()) return false;
        {
            std::lock_guard lock(seen_);
            last_[hash] = now;
        }
        try {
            if (writer_ && !writer_->current()) writer_.reset();
            if (!writer_) {
                store::Failure failure;
                writer_ = store::connect(location, store::Use::Admin, 1, failure);
                if (!writer_) return false;
            }
            writer_->touchToken(std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size()));
            return true;
        } catch (const store::Failure &) {
            writer_.reset();
            return false;
        }
    } catch (...) {
        return false;
    }
}

}  // namespace monserver
