/*
 * Counts answered requests and renders the counts, the gauges and the process's own figures as one
 * page of metrics. request() and text() share a mutex, so a page shows the counters as they stood
 * at one moment. The connection and byte gauges are atomics changed outside that mutex, and may be
 * slightly ahead of or behind the counters. Durations are stored one bucket per request and summed
 * up only when the page is written.
 */
#include "monserver/http/metrics.h"
#include "monserver/http/tls.h"

#include <charconv>

#include "monserver/http/process.h"

#include "soap/fault.h"

namespace monserver {
namespace {

const char *kindName(Metrics::Kind kind) {
    switch (kind) {
    case Metrics::Kind::Read: return "read";
    case Metrics::Kind::Change: return "change";
    case Metrics::Kind::Health: return "healthz";
    case Metrics::Kind::Metrics: return "metrics";
    case Metrics::Kind::Other: break;
    }
    return "other";
}

// The shortest decimal that reads back as `value`: 0.0025, not
// 0.0025000000000000001.
std::string number(double value) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room. to_chars writes no terminating null; the returned end bounds the string.
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    return std::string(text, end);
}

// Must come before the samples of its metric, once per name. The help text goes in unescaped, so
// it may hold no newline or backslash.
void head(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

}  // namespace

Metrics::Metrics() : startTime_(processStartTime()) {}

// The version built, and what the process uses, under the names every
// Prometheus client library gives them.
void Metrics::appendProcess(std::string &out, const ProcessFigures &process) const {
    head(out, "monserver_build_info", "gauge", "The monserver version serving, as the label; always 1.");
    // The version is joined in as a string literal, so the macro must expand to one, without a
    // character that needs escaping in a label.
    out += "monserver_build_info{version=\"" MONSERVER_VERSION "\"} 1\n";
    head(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent, in seconds.");
    out += "process_cpu_seconds_total " + number(process.cpuSeconds) + "\n";
    // This test also covers virtualBytes below, so the two figures must be set together. A figure
    // that could not be had is left out rather than shown as 0, which would read as a measurement.
    if (process.residentBytes) {
        head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
        out += "process_resident_memory_bytes " + std::to_string(*process.residentBytes) + "\n";
        head(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
        out += "process_virtual_memory_bytes " + std::to_string(*process.virtualBytes) + "\n";
    }
    if (process.openFds) {
        head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
        out += "process_open_fds " + std::to_string(*process.openFds) + "\n";
    }
    if (process.maxFds) {
        head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
        out += "process_max_fds " + std::to_string(*process.maxFds) + "\n";
    }
    if (startTime_) {
        head(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
        out += "process_start_time_seconds " + number(*startTime_) + "\n";
    }
}

void Metrics::request(Kind kind, unsigned status, double seconds, std::string_view faultWord) {
    std::lock_guard lock(mutex_);
    // The first request of a kind and status creates its entry at zero, so a pair never seen has
    // no line on the page.
    ++requests_[{kind, status}];
    // Finds the first bound not below the duration: 0.003 s passes 0.001 and 0.0025 and lands in
    // bucket 2 (0.005). A duration equal to a bound stays in its bucket, as "le" requires; 12 s
    // passes all twelve and lands in the last, +Inf.
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++buckets_[bucket];
    secondsSum_ += seconds;
    ++count_;
    // Busy is tested first so that it is counted apart and never again among the database faults.
    // Words not marked as database faults show up only in the status counts.
    if (faultWord == soap::word::kDatabaseBusy) ++busy_;
    else if (soap::faultWord(faultWord).database) ++faults_[std::string(faultWord)];
    if (kind == Kind::Change && status == 200) ++changes_;
}

std::string Metrics::text() const {
    std::string out;
    const ProcessFigures process = readProcessFigures();  // read before the counters' lock
    // Held until the page is complete, so request() waits meanwhile. Nothing called from here on
    // may call request() or text(), since the mutex is not recursive.
    std::lock_guard lock(mutex_);
    head(out, "monserver_requests_total", "counter", "Requests answered, by kind and HTTP status.");
    for (const auto &[key, count] : requests_)
        out += std::string("monserver_requests_total{kind=\"") + kindName(key.first) + "\",status=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    head(out, "monserver_request_duration_seconds", "histogram",
         "Time from a request's headers to its answer being queued.");
    // The format wants each bucket to include the ones below it: stored counts 3, 1, 2 are written
    // as 3, 4, 6. The +Inf line therefore equals the count written after the loop.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i <= kBuckets.size(); ++i) {
        cumulative += buckets_[i];
        out += "monserver_request_duration_seconds_bucket{le=\"" +
               (i < kBuckets.size() ? number(kBuckets[i]) : std::string("+Inf")) + "\"} " +
               std::to_string(cumulative) + "\n";
    }
    out += "monserver_request_duration_seconds_sum " + number(secondsSum_) + "\n";
    out += "monserver_request_duration_seconds_count " + std::to_string(count_) + "\n";
    head(out, "monserver_database_busy_total", "counter",
         "Requests answered DatabaseBusy: the database stayed locked past the wait.");
    out += "monserver_database_busy_total " + std::to_string(busy_) + "\n";
    head(out, "monserver_database_faults_total", "counter",
         "Requests answered with another database Fault, by its word.");
    // The words are written unescaped, so a word in the fault table may hold no quote, backslash
    // or newline.
    for (const auto &[word, count] : faults_)
        out += "monserver_database_faults_total{word=\"" + word + "\"} " + std::to_string(count) + "\n";
    head(out, "monserver_changes_total", "counter", "Changes accepted and committed.");
    out += "monserver_changes_total " + std::to_string(changes_) + "\n";
    head(out, "monserver_open_connections", "gauge", "Connections open now.");
    out += "monserver_open_connections " + std::to_string(open_.load()) + "\n";
    head(out, "monserver_request_body_bytes", "gauge", "Bytes of request bodies held now.");
    // This and the answer bytes below are the values last given to setGauges; the pipeline sets
    // them just before it asks for this page.
    out += "monserver_request_body_bytes " + std::to_string(bodyBytes_.load()) + "\n";
    head(out, "monserver_pending_answer_bytes", "gauge", "Bytes of answers waiting to be sent now.");
    out += "monserver_pending_answer_bytes " + std::to_string(answerBytes_.load()) + "\n";
    appendProcess(out, process);
    // An end time of zero leaves the metric out, so that it is not taken for a certificate that
    // expired in 1970.
    if (const std::int64_t end = tlsCertificateEnd()) {
        head(out, "monserver_tls_certificate_expiry_seconds", "gauge",
             "When the TLS certificate served expires, in seconds since 1970.");
        out += "monserver_tls_certificate_expiry_seconds " + std::to_string(end) + "\n";
    }
    return out;
}

}  // namespace monserver
