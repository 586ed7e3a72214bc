#include "moncli/catalog.h"

#include "moncli/paths.h"

#include <pugixml.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <iterator>
#include <system_error>
#include <utility>

namespace moncli {
namespace {

// The whole file, read with as few calls as its size allows.
bool readFile(const std::string &path, std::string &text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    char chunk[16384];
    while (ok) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got > 0) {
            text.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
        }
    }
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return ok;
}

constexpr std::string_view kRights[] = {"view", "edit"};

// The words of a list such as "createeventdest editeventdest", split at the
// white space of the classic locale, as the stream operator >> splits them.
std::vector<std::string_view> words(std::string_view list) {
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && !space(list[i])) continue;
        if (i > start) out.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

}  // namespace

Catalog::Catalog() : doc_(std::make_unique<pugi::xml_document>()) {}
Catalog::~Catalog() = default;

std::unique_ptr<Catalog> Catalog::load(const std::string &path, std::string &error) {
    std::string text;
    if (!readFile(path, text)) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<Catalog> catalog = fromText(std::move(text), error);
    if (!catalog) error = path + ": " + error;
    return catalog;
}

std::unique_ptr<Catalog> Catalog::parse(std::string_view xml, std::string &error) {
    return fromText(std::string(xml), error);
}

std::unique_ptr<Catalog> Catalog::fromText(std::string text, std::string &error) {
    std::unique_ptr<Catalog> catalog(new Catalog);
    // Parsed in place: the document's strings, and every view handed out, point
    // into the catalog's own copy of the text (or into the document, when the
    // text had to be converted to UTF-8 first).
    catalog->text_ = std::move(text);
    std::string &own = catalog->text_;
    pugi::xml_parse_result parsed = catalog->doc_->load_buffer_inplace(own.data(), own.size());
    if (!parsed) {
        error = std::string(parsed.description()) + " at offset " + std::to_string(parsed.offset);
        return nullptr;
    }
    pugi::xml_node root = catalog->doc_->child("messages");
    if (!root) {
        error = "no <messages> element";
        return nullptr;
    }
    for (std::string_view name : words(root.attribute("commands").value()))
        catalog->commands_.push_back({name, {}});
    for (pugi::xml_node c : root.children("command")) {
        const std::string_view name = c.attribute("name").value();
        const std::string_view right = c.attribute("right").value();
        if (name.empty()) {
            error = "a <command> without a name at offset " + std::to_string(c.offset_debug());
            return nullptr;
        }
        if (std::find(std::begin(kRights), std::end(kRights), right) == std::end(kRights)) {
            error = "command ";
            error.append(name).append(" needs the right '").append(right).append(
                "', which is neither view nor edit");
            return nullptr;
        }
        for (const Served &served : catalog->commands_)
            if (served.command == name && !served.right.empty()) {
                error = "command ";
                error.append(name).append(" appears twice");
                return nullptr;
            }
        catalog->commands_.push_back({name, right});
    }
    for (pugi::xml_node m : root.children("message")) {
        const std::string_view key = m.attribute("key").value();
        if (key.empty()) {
            error = "a <message> without a key at offset " + std::to_string(m.offset_debug());
            return nullptr;
        }
        const Message message{m.child_value(), m.attribute("field").value()};
        if (!catalog->messages_.emplace(key, message).second) {
            error = "key ";
            error.append(key).append(" appears twice");
            return nullptr;
        }
    }
    for (pugi::xml_node st : root.children("status")) {
        Status status;
        const std::string_view code = st.attribute("code").value();
        const auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), status.code);
        if (code.empty() || ec != std::errc() || end != code.data() + code.size() || status.code < 0 ||
            status.code > 63) {
            error = "a <status> whose code is not 0 to 63 at offset " + std::to_string(st.offset_debug());
            return nullptr;
        }
        status.commands = words(st.attribute("commands").value());
        status.text = st.child_value();
        catalog->statuses_.push_back(std::move(status));
    }
    return catalog;
}

std::vector<const Status *> Catalog::statusesOf(std::string_view command) const {
    std::vector<const Status *> out;
    for (const Status &s : statuses_)
        if (s.commands.empty() || std::find(s.commands.begin(), s.commands.end(), command) != s.commands.end())
            out.push_back(&s);
    return out;
}

const Message *Catalog::find(std::string_view key) const {
    auto it = messages_.find(key);
    return it == messages_.end() ? nullptr : &it->second;
}

bool Catalog::serves(std::string_view command) const {
    return std::any_of(commands_.begin(), commands_.end(),
                       [&](const Served &s) { return s.command == command; });
}

std::string_view Catalog::rightFor(std::string_view command) const {
    for (const Served &s : commands_)
        if (s.command == command && !s.right.empty()) return s.right;
    return {};
}

std::string fillParameters(std::string_view text, const std::vector<std::string> &params) {
    std::string out;
    out.reserve(text.size() + 32);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '%' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char next = text[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next >= '1' && next <= '9' &&
                   static_cast<std::size_t>(next - '1') < params.size()) {
            out += params[static_cast<std::size_t>(next - '1')];
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

Catalogs::Catalogs(std::string dir, Warn warn) : dir_(std::move(dir)), warn_(std::move(warn)) {}

const Catalog *Catalogs::get(std::string_view fileName) {
    auto it = files_.find(fileName);
    if (it != files_.end()) return it->second.get();
    std::string error;
    std::string path = dir_.empty() ? std::string(fileName) : dir_ + "/" + std::string(fileName);
    std::unique_ptr<Catalog> catalog = Catalog::load(path, error);
    if (!catalog && warn_) warn_("message file unusable, showing message keys instead: " + error);
    return files_.emplace(std::string(fileName), std::move(catalog)).first->second.get();
}

}  // namespace moncli

namespace moncli {

const Catalog *Catalogs::forCommand(std::string_view command) {
    std::error_code ec;
    for (const std::string &name : namesEndingIn(dir_, ".xml", ec))
        if (const Catalog *c = get(name); c != nullptr && c->serves(command)) return c;
    return nullptr;
}

}  // namespace moncli
