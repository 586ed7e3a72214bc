/*
 * Turns a TEST request into a SELECT and a time limit, and later tries the addresses found in that
 * SELECT's answer. The two halves agree on four columns by position: readProbe fixes their order
 * and Prober::run reads the cells by it. Before trying anything, run takes room through reserve,
 * which checks and updates the shared counters under one lock. The lock is not held during the
 * tries themselves, so requests can overlap up to the bounds.
 */
#include "monserver/probe.h"

#include "family/probe.h"
#include "family/rules.h"
#include "soap/fault.h"
#include "soap/soap.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace monserver {
namespace {

// `word` must be in upper case, as only `text` is converted. A space has to follow it, so neither
// "TEST" alone nor "TESTS x" matches.
bool startsWithWord(std::string_view text, std::string_view word) {
    if (text.size() <= word.size()) return false;
    for (std::size_t i = 0; i < word.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != word[i]) return false;
    return std::isspace(static_cast<unsigned char>(text[word.size()])) != 0;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// The parts are views into `list`, whose storage must outlive them. An empty list gives no parts,
// "a,,b" gives an empty middle one, and "a," gives just "a".
std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        out.push_back(list.substr(0, comma));
        // Without the test for npos, comma + 1 would wrap to 0 and the loop would never end.
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    }
    return out;
}

}  // namespace

std::optional<std::variant<ProbeRequest, sql::Error>> readProbe(std::string_view text) {
    text = trim(text);
    if (!startsWithWord(text, "TEST")) return std::nullopt;
    const sql::Error shape{std::string(soap::word::kUnsupportedSql),
                           "a test is TEST TQCAT.EVNTSERVER WHERE condition WITHIN milliseconds", 0};
    // The time is the last word, after WITHIN.
    const auto space = text.find_last_of(" \t\r\n");
    const std::string_view number = text.substr(space + 1);
    // For "TEST TQCAT.EVNTSERVER WHERE ID = 5 WITHIN 2000" the number is "2000" and this leaves
    // "TQCAT.EVNTSERVER WHERE ID = 5 WITHIN"; the 4 skips "TEST".
    std::string_view rest = trim(text.substr(4, space - 4));
    // A shorter rest would make size() - 6 wrap around, and substr would throw.
    if (rest.size() < 6) return shape;
    const std::string_view within = rest.substr(rest.size() - 6);
    for (std::size_t i = 0; i < 6; ++i)
        if (std::toupper(static_cast<unsigned char>(within[i])) != "WITHIN"[i]) return shape;
    rest = trim(rest.substr(0, rest.size() - 6));
    long milliseconds = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), milliseconds);
    // The whole word must be a number: "500ms" stops before its end, a value too large for long
    // sets ec, and 0 or less is refused too.
    if (ec != std::errc() || end != number.data() + number.size() || milliseconds < 1) return shape;
    // The column list is fixed here, not taken from the request, because Prober::run finds its
    // cells by this order.
    auto parsed = sql::parse("SELECT ID, SRVRTYPE, HOSTNAME, PORT FROM " + std::string(rest));
    if (auto *bad = std::get_if<sql::Error>(&parsed)) return *bad;
    auto *select = std::get_if<sql::Select>(&std::get<sql::Statement>(parsed));
    if (select == nullptr) return shape;
    return ProbeRequest{std::move(*select), std::chrono::milliseconds(milliseconds)};
}

// Both bounds are checked before either counter changes, so a refused request uses up nothing.
std::optional<std::string> Prober::reserve(const std::string &user, std::size_t addresses) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    auto &recent = tries_[user];
    while (!recent.empty() && now - recent.front() >= std::chrono::minutes(1)) recent.pop_front();
    // With 200 tries in the last minute, 40 more addresses fit and 41 do not.
    if (recent.size() + addresses > kPerUserPerMinute) {
        // The wait lasts until the oldest try is a minute old. The cast drops the fraction and the
        // added second makes up for it: 39.5 s left is told as 40.
        const auto wait = recent.empty() ? std::chrono::seconds(60)
                                         : std::chrono::duration_cast<std::chrono::seconds>(
                                               recent.front() + std::chrono::minutes(1) - now) +
                                               std::chrono::seconds(1);
        return "user '" + user + "' may have the server try " + std::to_string(kPerUserPerMinute) +
               " addresses a minute; this test has " + std::to_string(addresses) + " and " +
               std::to_string(recent.size()) + " were tried in the last minute; try again in " +
               std::to_string(wait.count()) + " s";
    }
    if (inFlight_ + addresses > kMaxInFlight)
        return "the server is trying " + std::to_string(inFlight_) + " addresses and tries at most " +
               std::to_string(kMaxInFlight) + " at once; try again shortly";
    inFlight_ += addresses;
    // One entry per address, so the deque's size is the number of addresses tried. These stay
    // until they age out, even after the test ends.
    recent.insert(recent.end(), addresses, now);
    return std::nullopt;
}

Reply Prober::run(std::string_view user, std::string_view rows, std::chrono::milliseconds wait) {
    const auto table = soap::parseTable(rows);
    if (const auto *bad = std::get_if<soap::Error>(&table))
        return Reply::refuse(soap::word::kServerError, "the addresses could not be read: " + bad->message);
    const soap::Table &t = std::get<soap::Table>(table);
    std::vector<probe::Target> targets;
    std::vector<std::string> ids, shown;
    for (std::size_t r = 0; r < t.rowCount; ++r) {
        // The cells lie row after row, four to a row: row 2 has its ID at 8 and its hosts at 10.
        const std::string_view id = t.value(r * 4), type = t.value(r * 4 + 1);
        const auto hosts = split(t.value(r * 4 + 2)), ports = split(t.value(r * 4 + 3));
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            // Hosts and ports pair up by position. A host past the end of the port list gets "0",
            // and ports past the last host are ignored.
            probe::Target target{std::string(hosts[i]), i < ports.size() ? std::string(ports[i]) : "0",
                                 type.size() == 1 ? type[0] : 'T'};
            // Must come before the move below, which empties the target. The three vectors grow
            // together, so one index serves them all.
            shown.push_back(destination::address(target.host, target.port));
            ids.emplace_back(id);
            targets.push_back(std::move(target));
        }
    }
    const std::string name(user);
    if (auto refused = reserve(name, targets.size())) return Reply::refuse(soap::word::kServerBusy, *refused);
    // The room taken goes back however the test ends.
    struct Release {
        Prober &owner;
        std::size_t count;
        // Declared only after reserve has succeeded, so a refusal gives back no room it never
        // took. The destructor also runs when a later step throws.
        ~Release() {
            std::lock_guard lock(owner.mutex_);
            owner.inFlight_ -= count;
        }
    } release{*this, targets.size()};
    // A longer wait is cut rather than refused: 60000 ms becomes 10000.
    const auto outcomes = probe::run(targets, std::min(wait, kMaxWait), kOpenPerRequest);
    soap::TableWriter writer({"ID", "ADDRESS", "RESULT", "MS"});
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // Named because the row holds only views, which must stay valid until the writer has taken
        // them.
        const std::string ms = std::to_string(outcomes[i].milliseconds);
        const std::string_view row[] = {ids[i], shown[i], probe::name(outcomes[i].result), ms};
        writer.row(row);
    }
    return Reply::answer(writer.finish());
}

}  // namespace monserver
