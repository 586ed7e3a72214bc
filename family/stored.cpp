/*
 * Builds destination records from two sources, the server's answer to a record query and the audit
 * trail's JSON, so that both can be handled alike. Hosts and ports stay comma-separated lists in a
 * record, and addresses pairs them by position when differences compares two records. sameAs goes
 * the other way and turns a record into conditions for a statement.
 */
#include "family/stored.h"

#include "family/rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>

#include "family/common.h"
#include "host/vieweventdest.h"
#include "module/common/record.h"

namespace family {

std::optional<std::vector<StoredDestination>> readStored(void *session, void *requestContext,
                                                         const std::vector<int> *ids, int &status) {
    std::string query(ved::kRecordQuery);
    // A null list and an empty one both leave the query unfiltered and read every destination, so
    // a caller with no IDs must stop before this call. IDs 3 and 7 give " WHERE (ID = 3 OR ID =
    // 7)".
    if (ids != nullptr && !ids->empty()) {
        query += " WHERE (";
        for (std::size_t i = 0; i < ids->size(); ++i)
            query.append(i == 0 ? "ID = " : " OR ID = ").append(std::to_string((*ids)[i]));
        query += ")";
    }
    const Response answer = send(session, requestContext, query);
    // Set before the failure checks, so the caller can tell a refused request from an answer that
    // could not be read.
    status = answer.status;
    if (answer.status != VED_REQUEST_OK) return std::nullopt;
    const ResponseRows rows(answer.response, ved::kRecordColumns);
    if (!rows.ok()) return std::nullopt;
    std::vector<StoredDestination> out;
    out.reserve(static_cast<std::size_t>(rows.count()));
    for (int r = 0; r < rows.count(); ++r) {
        char **row = rows.row(r);
        const std::optional<int> id = serverId(row[ved::kId]);
        // One unreadable ID drops the whole result, so a caller never takes a partial list for the
        // full one.
        if (!id) return std::nullopt;
        out.push_back({*id, row[ved::kServerName], row[ved::kServerType], row[ved::kText], row[ved::kHostName],
                       row[ved::kPort], row[ved::kDefaultServer]});
    }
    return out;
}

// The text starts with " AND ", so it must follow another condition, such as one on the ID.
std::string sameAs(const StoredDestination &d) {
    return " AND SRVRNAME = " + sqlText(d.name) + " AND SRVRTYPE = " + sqlText(d.type) + " AND TEXT = " +
           sqlText(d.description) + " AND HOSTNAME = " + sqlText(d.hosts) + " AND PORT = " + sqlText(d.ports) +
           // The server takes only Y or N for the flag; one stored otherwise is left unchecked.
           (d.isDefault == "Y" || d.isDefault == "N" ? " AND DFLTSRVR = " + sqlText(d.isDefault) : "");
}

// The hosts drive the loop and the ports follow in step. When the ports run out first, the rest
// get an empty one: hosts "a,b" with ports "80" give "a:80" and "b:".
std::vector<std::string> addresses(const StoredDestination &d) {
    std::vector<std::string> out;
    std::string_view hosts = d.hosts, ports = d.ports;
    while (!hosts.empty()) {
        const auto hostEnd = hosts.find(','), portEnd = ports.find(',');
        out.push_back(destination::address(hosts.substr(0, hostEnd), ports.substr(0, portEnd)));
        hosts = hostEnd == std::string_view::npos ? std::string_view() : hosts.substr(hostEnd + 1);
        ports = portEnd == std::string_view::npos ? std::string_view() : ports.substr(portEnd + 1);
    }
    return out;
}

// The ID is not compared. Addresses are compared by position, so removing the first of a:80 and
// b:81 shows two changes: address1 from a:80 to b:81, and address2 from b:81 to empty.
std::vector<FieldChange> differences(const StoredDestination &a, const StoredDestination &b) {
    std::vector<FieldChange> out;
    auto compare = [&out](const char *field, const std::string &x, const std::string &y) {
        if (x != y) out.push_back({field, x, y});
    };
    compare("name", a.name, b.name);
    compare("type", a.type, b.type);
    compare("description", a.description, b.description);
    compare("default", a.isDefault, b.isDefault);
    const auto x = addresses(a), y = addresses(b);
    for (std::size_t i = 0; i < std::max(x.size(), y.size()); ++i)
        compare(("address" + std::to_string(i + 1)).c_str(), i < x.size() ? x[i] : "", i < y.size() ? y[i] : "");
    return out;
}

std::optional<StoredDestination> auditRecord(std::string_view json, int id) {
    if (json == "-" || json.empty()) return std::nullopt;
    StoredDestination d;
    d.id = id;
    // Parsing without exceptions yields a discarded value for malformed text, which is no object;
    // the caller then gets a record holding only the ID.
    const auto parsed = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (!parsed.is_object()) return d;
    auto text = [&parsed](const char *key) {
        const auto it = parsed.find(key);
        if (it == parsed.end() || it->is_null()) return std::string();
        // A value that is not a string is kept as its JSON text, so the number 80 becomes "80".
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    d.name = text("SRVRNAME");
    d.type = text("SRVRTYPE");
    d.description = text("TEXT");
    d.hosts = text("HOSTNAME");
    d.ports = text("PORT");
    d.isDefault = text("DFLTSRVR");
    return d;
}

}  // namespace family
