#include "monserver/db/fault.h"

namespace monserver::db {

std::string_view faultWord(Fault fault) {
    switch (fault) {
    case kBusy: return soap::word::kDatabaseBusy;
    case kCorrupt:
    case kNotADatabase: return soap::word::kDatabaseCorrupt;
    case kUnavailable: return soap::word::kDatabaseUnavailable;
    default: return soap::word::kDatabaseError;
    }
}

std::string busyText(int busyTimeoutMs) {
    return "the database is locked by another process (waited " + std::to_string(busyTimeoutMs) + " ms)";
}

soap::Fault fault(Fault kind, const std::string &message, int busyTimeoutMs) {
    soap::Fault out;
    out.word = faultWord(kind);
    out.message = kind == kBusy ? busyText(busyTimeoutMs) : message;
    return out;
}

std::string faultText(Fault kind, const std::string &message, int busyTimeoutMs) {
    return fault(kind, message, busyTimeoutMs).text();
}

}  // namespace monserver::db
