#include "monserver/http/metrics.h"
#include "monserver/http/tls.h"

#include <cstdio>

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

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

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

void Metrics::request(Kind kind, unsigned status, double seconds, std::string_view faultWord) {
    std::lock_guard lock(mutex_);
    ++requests_[{kind, status}];
    std::size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++buckets_[bucket];
    secondsSum_ += seconds;
    ++count_;
    if (faultWord == soap::word::kDatabaseBusy) ++busy_;
    else if (soap::faultWord(faultWord).database) ++faults_[std::string(faultWord)];
    if (kind == Kind::Change && status == 200) ++changes_;
}

std::string Metrics::text() const {
    std::string out;
    std::lock_guard lock(mutex_);
    head(out, "monserver_requests_total", "counter", "Requests answered, by kind and HTTP status.");
    for (const auto &[key, count] : requests_)
        out += std::string("monserver_requests_total{kind=\"") + kindName(key.first) + "\",status=\"" +
               std::to_string(key.second) + "\"} " + std::to_string(count) + "\n";
    head(out, "monserver_request_duration_seconds", "histogram",
         "Time from a request's headers to its answer being queued.");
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
    for (const auto &[word, count] : faults_)
        out += "monserver_database_faults_total{word=\"" + word + "\"} " + std::to_string(count) + "\n";
    head(out, "monserver_changes_total", "counter", "Changes accepted and committed.");
    out += "monserver_changes_total " + std::to_string(changes_) + "\n";
    head(out, "monserver_open_connections", "gauge", "Connections open now.");
    out += "monserver_open_connections " + std::to_string(open_.load()) + "\n";
    head(out, "monserver_request_body_bytes", "gauge", "Bytes of request bodies held now.");
    out += "monserver_request_body_bytes " + std::to_string(bodyBytes_.load()) + "\n";
    head(out, "monserver_pending_answer_bytes", "gauge", "Bytes of answers waiting to be sent now.");
    out += "monserver_pending_answer_bytes " + std::to_string(answerBytes_.load()) + "\n";
    if (const std::int64_t end = tlsCertificateEnd()) {
        head(out, "monserver_tls_certificate_expiry_seconds", "gauge",
             "When the TLS certificate served expires, in seconds since 1970.");
        out += "monserver_tls_certificate_expiry_seconds " + std::to_string(end) + "\n";
    }
    return out;
}

}  // namespace monserver
