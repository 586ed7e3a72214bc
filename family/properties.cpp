#include "family/properties.h"
#include "family/rules.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "module/common/ascii.h"
#include "module/common/cstr.h"
#include "host/vieweventdest.h"

namespace family {
namespace {

// The two arrays that parsing fills, released with deleteValuesArray.
class ParallelArrays {
public:
    explicit ParallelArrays(int count)
        : count_(count),
          names_(static_cast<char **>(std::calloc(static_cast<std::size_t>(count), sizeof(char *)))),
          values_(static_cast<char **>(std::calloc(static_cast<std::size_t>(count), sizeof(char *)))) {}
    ~ParallelArrays() {
        deleteValuesArray(names_, count_);
        deleteValuesArray(values_, count_);
    }
    ParallelArrays(const ParallelArrays &) = delete;
    ParallelArrays &operator=(const ParallelArrays &) = delete;
    bool ok() const { return names_ != nullptr && values_ != nullptr; }
    int count() const { return count_; }
    char **names() const { return names_; }
    char **values() const { return values_; }

private:
    int count_;
    char **names_, **values_;
};

// "[v6]" or "[v6]:PORT": the shared routine splits an entry at its first
// ':', inside the address, so the family reads this one itself. The host
// keeps its brackets: the record stores "[2001:db8::1]", which the view,
// joining host, ':' and port, shows as "[2001:db8::1]:80".
bool splitBracketed(std::string_view entry, HostEntry &out) {
    const std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    std::string host(entry.substr(0, close + 1));
    std::string_view rest = entry.substr(close + 1);
    std::string port = "0";
    if (!rest.empty()) {
        if (rest.front() != ':') return false;
        // "[v6]:" has no port, as "host:" has none.
        if (rest.size() > 1) port = rest.substr(1);
    }
    if (destination::hostFault(host) || destination::portFault(port)) return false;
    out = {std::move(host), std::move(port)};
    return true;
}

}  // namespace

bool isBareIpv6(const char *entry) {
    in6_addr address{};
    return std::strchr(entry, ':') != std::strrchr(entry, ':') && ::inet_pton(AF_INET6, entry, &address) == 1;
}

namespace {

// The checks the shared routine leaves to its caller: the entry starts with
// its host name (the routine skips leading ':', so ":80" would be the host
// "80"), holds at most one ':' ("h:80:90" would be h and 80, "fe80::1" the
// host fe80 and the port 1), and the host and port keep the rules every
// destination keeps (a name of its own, since the record joins hosts with
// ','; the port plain digits).
bool splitHost(const char *entry, HostEntry &out) {
    if (entry[0] == '[') return splitBracketed(entry, out);
    if (entry[0] == ':' || std::strchr(entry, ':') != std::strrchr(entry, ':') || !validateHostArgument(entry))
        return false;
    char *host = nullptr, *port = nullptr;
    parseHostAndPort(entry, &host, &port);
    std::unique_ptr<char, ved::FreeDeleter> ownHost(host), ownPort(port);
    if (host == nullptr || port == nullptr) return false;
    if (destination::hostFault(host) || destination::portFault(port)) return false;
    out = {host, port};
    return true;
}

// A property's value as written: everything after its name and the '='
// characters that follow the name. The shared parser keeps the value only up
// to its next '=' (DESC=url=http://x?a=b gives "url"); the rest is taken
// here from the property text itself.
std::string_view wholeValue(std::string_view text) {
    std::size_t at = text.find_first_not_of('=');  // '=' before the name are skipped
    if (at != std::string_view::npos) at = text.find('=', at);
    if (at != std::string_view::npos) at = text.find_first_not_of('=', at);
    return at == std::string_view::npos ? std::string_view() : text.substr(at);
}

// Gives every parsed value the whole of its text, where the parser cut it.
// False when memory runs out.
bool takeWholeValues(const OptionValues &given, const ParallelArrays &arrays) {
    for (int i = 0; i < arrays.count(); ++i) {
        char *&value = arrays.values()[i];
        if (value == nullptr) continue;
        const std::string_view whole = wholeValue(given[i]);
        // The parser's value is where the whole one starts; anything else is
        // left as the parser gave it.
        if (whole.size() <= std::strlen(value) || whole.substr(0, std::strlen(value)) != value) continue;
        char *copy = ved::copyText(whole);
        if (copy == nullptr) return false;
        std::free(value);
        value = copy;
    }
    return true;
}

// The name of the host property at position `n` (0 for HOST1).
std::string hostProperty(int n) {
    std::string name = "HOST";
    name += std::to_string(n + 1);
    return name;
}

// TYPE as a letter: the letter itself or its label from the message file.
std::optional<std::string> typeLetter(std::string_view value) {
    for (const ved::ServerType &type : ved::kServerTypes)
        if (ved::equalsIgnoringCase(value, std::string_view(&type.letter, 1)) ||
            ved::equalsIgnoringCase(value, messageText(type.labelKey)))
            return std::string(1, type.letter);
    return std::nullopt;
}

}  // namespace

bool PropertyChanges::anyHost() const {
    for (const auto &h : hosts)
        if (h) return true;
    return false;
}

int readProperties(const CommandLine &line, Purpose purpose, PropertyChanges &out,
                   char **messageBuffer) {
    OptionValues given(line, kPropertyOptions);
    if (given.count() == 0) {
        if (purpose == Purpose::Edit) {
            setMessage(messageBuffer, "032E");
            return kBadRequest;
        }
        setMessage(messageBuffer, "031E", "NAME");
        return kInvalidValue;
    }
    ParallelArrays arrays(given.count());
    if (!arrays.ok()) {
        setMessage(messageBuffer, "099E");
        return kRequestFailed;
    }
    if (parsePropertiesIntoParallelArrays(given.count(), given.data(), "007E", "008E", arrays.names(),
                                          arrays.values(), messageBuffer) != 0)
        return kInvalidValue;
    if (!takeWholeValues(given, arrays)) {
        setMessage(messageBuffer, "099E");
        return kRequestFailed;
    }

    // Looks up one property by its two names; the value, or nothing. A
    // property given twice, or empty where that is not allowed, is refused.
    int refusal = kOk;
    auto lookup = [&](const char *name, const char *other, bool emptyAllowed) -> std::optional<std::string> {
        if (refusal != kOk) return std::nullopt;
        int index = -1;
        const int found = getPropertyIndex(name, other, arrays.count(), arrays.names(), arrays.values(),
                                           &index, emptyAllowed);
        if (found == VED_PROPERTY_TWICE || found == VED_PROPERTY_EMPTY) {
            setMessage(messageBuffer, found == VED_PROPERTY_TWICE ? "023E" : "024E", arrays.names()[index]);
            refusal = kInvalidValue;
            return std::nullopt;
        }
        if (found != VED_PROPERTY_FOUND) return std::nullopt;
        return std::string(arrays.values()[index]);
    };

    out.name = lookup("NAME", "SERVERNAME", false);
    out.description = lookup("DESC", "DESCRIPTION", true);
    // Values the server would refuse are refused here, before anything is sent.
    if ((out.name && destination::nameFault(*out.name)) ||
        (out.description && destination::descriptionFault(*out.description))) {
        setMessage(messageBuffer, "036E", out.name && destination::nameFault(*out.name) ? "NAME" : "DESC");
        return kInvalidValue;
    }
    if (auto type = lookup("TYPE", "SERVERTYPE", false)) {
        out.type = typeLetter(*type);
        if (!out.type) {
            setMessage(messageBuffer, "027E", *type);
            return kInvalidValue;
        }
    }
    if (auto flag = lookup("DEFAULT", "DEFAULTSERVER", false)) {
        if (!ved::equalsIgnoringCase(*flag, "Y") && !ved::equalsIgnoringCase(*flag, "N")) {
            setMessage(messageBuffer, "028E", *flag);
            return kInvalidValue;
        }
        out.isDefault.emplace(1, ved::equalsIgnoringCase(*flag, "Y") ? 'Y' : 'N');
    }
    for (int n = 0; n < kMaxHosts; ++n) {
        const std::string name = hostProperty(n);
        // An empty HOSTn removes that host in an edit; HOST1 always stays.
        auto value = lookup(name.c_str(), name.c_str(), purpose == Purpose::Edit && n > 0);
        if (!value) continue;
        auto &slot = out.hosts[static_cast<std::size_t>(n)];
        if (value->empty()) {
            slot.emplace(std::nullopt);
            continue;
        }
        HostEntry entry;
        if (!splitHost(value->c_str(), entry)) {
            // A bare IPv6 address cannot tell its last group from a port.
            setMessage(messageBuffer, isBareIpv6(value->c_str()) ? "075E" : "025E", *value);
            return kInvalidValue;
        }
        slot.emplace(std::move(entry));
    }
    if (refusal != kOk) return refusal;

    if (purpose == Purpose::Create)
        for (const auto &[required, present] : {std::pair{"NAME", out.name.has_value()},
                                              std::pair{"TYPE", out.type.has_value()},
                                              std::pair{"HOST1", out.hosts[0].has_value()}})
            if (!present) {
                setMessage(messageBuffer, "031E", required);
                return kInvalidValue;
            }
    return kOk;
}

int readChange(const CommandLine &line, Purpose purpose, int &id, PropertyChanges &properties,
               char **messageBuffer) {
    if (int r = checkChangeCommand(line, {kIdOptions, kPropertyOptions}, messageBuffer); r != kOk) return r;
    if (int r = readSingleId(line, id, messageBuffer); r != kOk) return r;
    return readProperties(line, purpose, properties, messageBuffer);
}

std::vector<HostEntry> splitHosts(const std::string &hosts, const std::string &ports) {
    std::vector<HostEntry> out;
    if (hosts.empty()) return out;
    auto pieces = [](std::string_view text) {
        std::vector<std::string> parts;
        for (;;) {
            const std::size_t comma = text.find(',');
            parts.emplace_back(text.substr(0, comma));
            if (comma == std::string_view::npos) return parts;
            text.remove_prefix(comma + 1);
        }
    };
    const std::vector<std::string> h = pieces(hosts), p = pieces(ports);
    for (std::size_t i = 0; i < h.size() && i < kMaxHosts; ++i)
        out.push_back({h[i], i < p.size() && !p[i].empty() ? p[i] : "0"});
    return out;
}

int applyHosts(const std::vector<HostEntry> &current, const PropertyChanges &changes,
               std::vector<HostEntry> &result, char **messageBuffer) {
    std::array<std::optional<HostEntry>, kMaxHosts> slots;
    for (std::size_t i = 0; i < current.size() && i < slots.size(); ++i) slots[i] = current[i];
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (changes.hosts[i]) slots[i] = *changes.hosts[i];
    result.clear();
    bool gap = false;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) {
            gap = true;
            continue;
        }
        if (gap) {
            setMessage(messageBuffer, "026E", hostProperty(static_cast<int>(i)));
            return kInvalidValue;
        }
        result.push_back(*slots[i]);
    }
    return kOk;
}

std::optional<HostLists> joinHosts(const std::vector<HostEntry> &entries) {
    std::vector<char *> hosts, ports;
    for (const HostEntry &e : entries) {
        // The routine only reads the entries.
        hosts.push_back(const_cast<char *>(e.host.c_str()));
        ports.push_back(const_cast<char *>(e.port.c_str()));
    }
    std::unique_ptr<char, ved::FreeDeleter> h(
        getDelimitedStringFromArray(hosts.data(), static_cast<int>(hosts.size()), ','));
    std::unique_ptr<char, ved::FreeDeleter> p(
        getDelimitedStringFromArray(ports.data(), static_cast<int>(ports.size()), ','));
    if (!h || !p) return std::nullopt;
    return HostLists{h.get(), p.get()};
}

}  // namespace family
