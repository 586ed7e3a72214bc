// The counters behind GET /metrics, written in the Prometheus text
// exposition format. Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace monserver {

struct ProcessFigures;

class Metrics {
public:
    Metrics();

    // What a request asked for: read (a query or an access check), change,
    // the health check, the metrics, or anything else (refused before it
    // was read, another method or path).
    enum class Kind { Read, Change, Health, Metrics, Other };

    // One answered request. `faultWord` is its Fault's word (soap/fault.h),
    // empty for an answer.
    void request(Kind kind, unsigned status, double seconds, std::string_view faultWord);
    void connectionOpened() { ++open_; }
    void connectionClosed() { --open_; }
    // Bodies and answers in memory, as the budgets count them.
    void setGauges(std::size_t bodyBytes, std::size_t answerBytes) {
        bodyBytes_ = bodyBytes;
        answerBytes_ = answerBytes;
    }

    std::string text() const;

private:
    void appendProcess(std::string &out, const ProcessFigures &process) const;

    static constexpr std::array<double, 12> kBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                        0.1,   0.25,   0.5,   1,    2.5,   10};
    mutable std::mutex mutex_;
    std::map<std::pair<Kind, unsigned>, std::uint64_t> requests_;
    std::array<std::uint64_t, kBuckets.size() + 1> buckets_{};  // the last: +Inf
    double secondsSum_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t busy_ = 0;
    std::map<std::string, std::uint64_t> faults_;  // database faults by word
    std::uint64_t changes_ = 0;
    std::atomic<long> open_{0};
    std::atomic<std::size_t> bodyBytes_{0}, answerBytes_{0};
    const std::optional<double> startTime_;  // of the process, in seconds since 1970
};

}  // namespace monserver
