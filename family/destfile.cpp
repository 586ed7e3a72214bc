/*
 * Turns a list of stored destinations into JSON text and back. Writing concatenates the text
 * directly, in the order of the list. Reading parses the text, looks for repeated keys, then has a
 * Reader walk the parsed document and check it field by field. The first fault found is thrown as
 * a Refusal, which readDestinations turns into its error text, so a caller gets the whole list or
 * none of it. In a record, hosts and ports are two comma-joined lists paired by position, which
 * are split for writing and joined again on reading.
 */
#include "family/destfile.h"

#include "family/rules.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <set>

namespace family {
namespace {

using nlohmann::json;

constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The refusal text in Reader::addresses spells this number out, so the two must change together.
constexpr std::size_t kMaxAddresses = 8;

// Each group of three bytes becomes four characters of six bits. Bytes lacking in the last group
// count as zero bits and show as '='. The single byte "M" (0x4D) gives v = 0x4D0000, so the
// indexes 19 and 16, and the result "TQ==".
std::string toBase64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        // Without the cast through unsigned char, a byte of 0x80 or more would be negative where
        // char is signed, and its sign bits would spoil the group.
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kBase64[v & 63] : '=';
    }
    return out;
}

// Gives nothing for a length that is not a multiple of four, a character outside the alphabet or
// misplaced padding. Empty text decodes to an empty string.
std::optional<std::string> fromBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        unsigned v = 0;
        int pad = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            // Padding counts only in the third or fourth place of the last group. Any other '='
            // falls through to the lookup, which does not find it and refuses the text.
            if (c == '=' && k >= 2 && i + 4 == text.size()) {
                ++pad;
                v <<= 6;
                continue;
            }
            const auto at = kBase64.find(c);
            // The test of pad refuses a character that follows padding, as in "TQ=A".
            if (at == std::string_view::npos || pad > 0) return std::nullopt;
            v = (v << 6) | static_cast<unsigned>(at);
        }
        out += static_cast<char>((v >> 16) & 0xff);
        // One '=' means the group holds two bytes, two mean one byte.
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(v & 0xff);
    }
    return out;
}

// A value as JSON text: a string, or {"base64": ...} for bytes that are not
// valid UTF-8, which a JSON string cannot carry.
std::string textValue(const std::string &value) {
    // dump() throws type_error on invalid UTF-8, and that selects the base64 form. The base64
    // alphabet has no character that JSON must escape, so the text goes between the quotes as it
    // is.
    try {
        return json(value).dump();
    } catch (const json::type_error &) {
        return "{\"base64\": \"" + toBase64(value) + "\"}";
    }
}

// The pieces are views into the caller's string, which must outlive them. Empty pieces are kept,
// so "a,,b" gives three and positions in the host and port lists still match. An empty list gives
// no pieces.
std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> out;
    if (list.empty()) return out;
    for (;;) {
        const auto comma = list.find(',');
        out.push_back(list.substr(0, comma));
        if (comma == std::string_view::npos) return out;
        list.remove_prefix(comma + 1);
    }
}

bool isPortText(std::string_view text) {
    // Five digits reach 99999 at most, so the sum cannot overflow before the range check. Leading
    // zeros pass.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

// A port the number's own spelling is written as that number.
std::string portValue(std::string_view port) {
    // "7320" and "0" are written as numbers. "0080" stays a text, since as a number it would read
    // back as "80". isPortText refuses empty text, which keeps port[0] within bounds.
    const bool canonical = isPortText(port) && (port == "0" || port[0] != '0');
    return canonical ? std::string(port) : textValue(std::string(port));
}

// Why a file is refused, with where.
struct Refusal {
    std::string text;
};

// Checks one document and builds its records. where_ holds the place that messages name, so
// destination() must set it before it calls text(), field() or addresses().
class Reader {
public:
    std::vector<StoredDestination> read(const json &document) {
        if (!document.is_object()) fail("the file is not a JSON object with \"format\" and \"destinations\"");
        for (const auto &[key, value] : document.items())
            if (key != "format" && key != "destinations") fail("unknown field \"" + key + "\" at the top level");
        const auto format = document.find("format");
        if (format == document.end()) fail("the field \"format\" is missing");
        // The type is tested first, so 1.0 and "1" are refused although they look like the right
        // format.
        if (!format->is_number_integer() || *format != kFileFormat)
            fail("format " + format->dump() + " is not one this moncli reads (" + std::to_string(kFileFormat) + ")");
        const auto list = document.find("destinations");
        if (list == document.end() || !list->is_array()) fail("the field \"destinations\" is missing or not a list");
        std::vector<StoredDestination> out;
        std::set<int> seen;
        int defaults = 0;
        std::size_t position = 0;
        for (const json &entry : *list) {
            ++position;
            StoredDestination d = destination(entry, position);
            if (!seen.insert(d.id).second) fail("destination " + std::to_string(d.id) + " is given twice");
            // The count goes up only for a destination marked "Y", so the second such one is
            // refused and named.
            if (d.isDefault == "Y" && ++defaults > 1)
                fail("destination " + std::to_string(d.id) +
                     ", field \"default\": a second default server; at most one destination is the default");
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    // Being noreturn, it lets the code after a check rely on that check, and lets text() end
    // without a return.
    [[noreturn]] static void fail(std::string text) { throw Refusal{std::move(text)}; }

    StoredDestination destination(const json &entry, std::size_t position) {
        // Until the ID is known, the place in the list, counted from 1, is all that can name the
        // entry.
        where_ = "destination number " + std::to_string(position) + " of the list";
        if (!entry.is_object()) fail(where_ + " is not an object");
        const auto id = entry.find("id");
        if (id == entry.end()) fail(where_ + " has no \"id\"");
        // The range is checked on the JSON number itself, so a value too large for int is refused
        // here and not narrowed by get<int>() below.
        if (!id->is_number_integer() || *id < 0 || *id > 999)
            fail(where_ + ", field \"id\": " + id->dump() + " is not a server ID (a number from 0 to 999)");
        StoredDestination d;
        d.id = id->get<int>();
        where_ = "destination " + std::to_string(d.id);
        static constexpr std::array<std::string_view, 6> kFields = {"id",          "name",    "type",
                                                                   "description", "default", "addresses"};
        for (const auto &[key, value] : entry.items())
            if (std::find(kFields.begin(), kFields.end(), key) == kFields.end())
                fail(where_ + ": unknown field \"" + key + "\"");
        d.name = text(entry, "name", true);
        if (d.name.empty()) fail(field("name") + "is empty");
        d.type = text(entry, "type", true);
        if (d.type != "T" && d.type != "W" && d.type != "M")
            fail(field("type") + json(d.type).dump() + " is not a server type: use \"T\", \"W\" or \"M\"");
        // A missing description becomes empty and a missing default "N", but one that is present
        // with a wrong type is still refused.
        d.description = entry.contains("description") ? text(entry, "description", true) : "";
        d.isDefault = entry.contains("default") ? text(entry, "default", true) : "N";
        if (d.isDefault != "Y" && d.isDefault != "N") fail(field("default") + "is \"Y\" or \"N\"");
        addresses(entry, d);
        return d;
    }

    std::string field(std::string_view name) const { return where_ + ", field \"" + std::string(name) + "\": "; }

    // A text field: a string, or {"base64": "..."}.
    std::string text(const json &object, const char *name, bool required) const {
        const auto it = object.find(name);
        if (it == object.end()) {
            if (required) fail(where_ + ": the field \"" + std::string(name) + "\" is missing");
            return {};
        }
        if (it->is_string()) return it->get<std::string>();
        if (it->is_object() && it->size() == 1 && it->contains("base64") && (*it)["base64"].is_string())
            if (auto bytes = fromBase64((*it)["base64"].get<std::string>())) {
                if (bytes->find('\0') != std::string::npos) fail(field(name) + "holds a NUL byte");
                return *bytes;
            }
        // Base64 that does not decode ends here too, as does an object with further keys beside
        // "base64".
        fail(field(name) + it->dump() + " is not a text");
    }

    // Appends one entry to each list per address, so both must start empty. Host "a" with port
    // 7320 and host "b" without a port give "a,b" and "7320,0".
    void addresses(const json &entry, StoredDestination &d) const {
        const auto list = entry.find("addresses");
        if (list == entry.end()) fail(where_ + ": the field \"addresses\" is missing");
        if (!list->is_array() || list->empty() || list->size() > kMaxAddresses)
            fail(field("addresses") + "a list of 1 to 8 addresses");
        std::size_t n = 0;
        for (const json &address : *list) {
            ++n;
            const std::string name = "address" + std::to_string(n);
            if (!address.is_object()) fail(field(name) + "not an object with \"host\" and \"port\"");
            for (const auto &[key, value] : address.items())
                if (key != "host" && key != "port") fail(field(name) + "unknown field \"" + key + "\"");
            const std::string host = text(address, "host", true);
            // The server's rules, before anything is sent.
            if (const auto fault = destination::hostFault(host))
                fail(field(name) + "the host " + json(host).dump() + " " + *fault);
            std::string port = "0";
            if (const auto p = address.find("port"); p != address.end()) {
                // A number is stored in its plain spelling, while a text keeps its digits, so
                // "0080" stays "0080".
                if (p->is_number_integer() && *p >= 0 && *p <= 65535)
                    port = std::to_string(p->get<int>());
                else if (p->is_string() && isPortText(p->get<std::string>()))
                    port = p->get<std::string>();
                else
                    fail(field(name) + "the port " + p->dump() + " is not a port (0 to 65535)");
            }
            d.hosts += (n > 1 ? "," : "") + host;
            d.ports += (n > 1 ? "," : "") + port;
        }
    }

    std::string where_;
};

}  // namespace

std::string writeDestinations(const std::vector<StoredDestination> &destinations) {
    std::string out = "{\n  \"format\": " + std::to_string(kFileFormat) + ",\n  \"destinations\": [";
    bool first = true;
    for (const StoredDestination &d : destinations) {
        out += first ? "\n    " : ",\n    ";
        first = false;
        out += "{\"id\": " + std::to_string(d.id) + ", \"name\": " + textValue(d.name) +
               ", \"type\": " + textValue(d.type) + ", \"description\": " + textValue(d.description) +
               ", \"default\": " + textValue(d.isDefault) + ", \"addresses\": [";
        const auto hosts = split(d.hosts);
        const auto ports = split(d.ports);
        // The hosts decide how many addresses are written. A host beyond the end of the port list
        // gets no "port" field, which reads back as "0".
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            out += i == 0 ? "{\"host\": " : ", {\"host\": ";
            out += textValue(std::string(hosts[i]));
            if (i < ports.size()) out += ", \"port\": " + portValue(ports[i]);
            out += "}";
        }
        out += "]}";
    }
    // If first is still true there were no destinations, and the bracket closes on the same line.
    out += first ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::optional<std::vector<StoredDestination>> readDestinations(std::string_view text, std::string &error) {
    // The parser keeps the last of two equal keys; a file that names a field
    // twice is refused instead.
    std::vector<std::set<std::string>> keys;
    std::string twice;
    // The stack holds one set of keys for each object still open, so "host" may occur in every
    // address but not twice in one. Returning true keeps each parsed value in the document.
    const json::parser_callback_t noteKeys = [&](int, json::parse_event_t event, json &parsed) {
        if (event == json::parse_event_t::object_start) keys.emplace_back();
        if (event == json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
        if (event == json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second &&
            twice.empty())
            twice = parsed.get<std::string>();
        return true;
    };
    try {
        const json document = json::parse(text.begin(), text.end(), noteKeys);
        // This has to come before the Reader, which sees only the one value the parser kept.
        if (!twice.empty()) {
            error = "the field \"" + twice + "\" is given twice in one object";
            return std::nullopt;
        }
        return Reader().read(document);
    } catch (const json::parse_error &e) {
        error = std::string("not valid JSON: ") + e.what();
    } catch (const Refusal &r) {
        error = r.text;
    }
    return std::nullopt;
}

}  // namespace family
