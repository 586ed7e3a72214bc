#include "monserver/rules.h"

#include <string_view>
#include <vector>

namespace monserver {
namespace {

constexpr std::size_t kName = 1, kType = 2, kText = 3, kHosts = 4, kPorts = 5, kDefault = 6;

std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto comma = list.find(',');
        out.push_back(list.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

std::string shown(std::string_view text) {
    constexpr std::size_t kShown = 40;
    std::string out = "'";
    out.append(text.substr(0, kShown)).append(text.size() > kShown ? "...'" : "'");
    return out;
}

// The list's length against its bound, before it is split.
std::optional<RuleBreak> listTooLong(std::size_t column, std::string_view list, std::size_t most) {
    if (list.size() <= most) return std::nullopt;
    return RuleBreak{column, std::string(sql::kColumns[column]) + " is " + std::to_string(list.size()) +
                                 " bytes long, more than " + std::to_string(most)};
}

}  // namespace

std::optional<RuleBreak> breaksRule(const Record &record, const std::array<bool, sql::kColumns.size()> &checked) {
    if (checked[kName]) {
        if (auto fault = destination::nameFault(record[kName].value_or("")))
            return RuleBreak{kName, "SRVRNAME " + *fault};
    }
    if (checked[kType]) {
        const std::string type = record[kType].value_or("");
        if (type != "T" && type != "W" && type != "M")
            return RuleBreak{kType, "SRVRTYPE is 'T', 'W' or 'M', not " + (record[kType] ? shown(type) : "NULL")};
    }
    if (checked[kText]) {
        if (auto fault = destination::descriptionFault(record[kText].value_or("")))
            return RuleBreak{kText, "TEXT " + *fault};
    }
    if (checked[kHosts] || checked[kPorts]) {
        if (!record[kHosts] || record[kHosts]->empty()) return RuleBreak{kHosts, "HOSTNAME is empty"};
        if (auto broken = listTooLong(kHosts, *record[kHosts], destination::kMaxHostListBytes)) return broken;
        const auto hosts = split(*record[kHosts]);
        if (hosts.size() > kMaxHosts)
            return RuleBreak{kHosts, "HOSTNAME holds " + std::to_string(hosts.size()) + " hosts; a destination has 1 to " +
                                         std::to_string(kMaxHosts)};
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            if (hosts[i].empty()) return RuleBreak{kHosts, "HOSTNAME has an empty host (" + std::to_string(i + 1) + ")"};
            if (auto fault = destination::hostFault(hosts[i]))
                return RuleBreak{kHosts, "HOSTNAME host " + std::to_string(i + 1) + " " + shown(hosts[i]) + " " + *fault};
        }
        const std::string portList = record[kPorts].value_or("");
        if (auto broken = listTooLong(kPorts, portList, destination::kMaxPortListBytes)) return broken;
        const auto ports = split(portList);
        for (std::size_t i = 0; i < ports.size(); ++i)
            if (destination::portFault(ports[i]))
                return RuleBreak{kPorts, "PORT " + std::to_string(i + 1) + " is " + shown(ports[i]) +
                                             ", not a port (0 to 65535, in digits without a leading zero)"};
        if (ports.size() != hosts.size())
            return RuleBreak{kPorts, "PORT holds " + std::to_string(ports.size()) + " ports for " +
                                         std::to_string(hosts.size()) + " hosts; they pair up by position"};
    }
    if (checked[kDefault] && record[kDefault] && *record[kDefault] != "Y" && *record[kDefault] != "N")
        return RuleBreak{kDefault, "DFLTSRVR is 'Y' or 'N', not " + shown(*record[kDefault])};
    return std::nullopt;
}

}  // namespace monserver
