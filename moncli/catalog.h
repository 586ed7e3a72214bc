// Message files: XML files of our own that hold the texts behind message keys.
//
//   <messages>
//     <command name="vieweventdest" right="view"/>
//     <message key="001U" field="id">Server ID</message>
//     <message key="004I">These server IDs do not exist: %1</message>
//   </messages>
//
// %1 to %9 stand for parameters, %% for a percent sign. `field` is the stable
// name of a column in machine-readable output. Each <command> names a command
// whose message references the file explains, and the right it needs on the
// monitoring server ("view" or "edit"); a `commands` attribute of <messages>
// names more such commands, without a right.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pugi {
class xml_document;
}

namespace moncli {

// The views of a Message or Status point into the Catalog that holds it and
// live as long as it; each is followed by a NUL, so text.data() is a C string.
struct Message {
    std::string_view text;
    std::string_view field;  // empty when the file names none
};

// An exit status of the file's commands:
//   <status code="5" commands="createeventdest">exists: the ID is taken (021E)</status>
// Without `commands`, every command the file serves gives it.
struct Status {
    int code = 0;
    std::vector<std::string_view> commands;  // empty: all
    std::string_view text;
};

class Catalog {
public:
    Catalog(const Catalog &) = delete;
    Catalog &operator=(const Catalog &) = delete;
    ~Catalog();

    // Null with a reason when the file cannot be read or is not a message file.
    static std::unique_ptr<Catalog> load(const std::string &path, std::string &error);
    static std::unique_ptr<Catalog> parse(std::string_view xml, std::string &error);

    const Message *find(std::string_view key) const;
    bool serves(std::string_view command) const;
    // The right the command declares; empty when it declares none.
    std::string_view rightFor(std::string_view command) const;
    // Every status the file documents, in its order.
    const std::vector<Status> &statuses() const { return statuses_; }
    // Those that `command` gives.
    std::vector<const Status *> statusesOf(std::string_view command) const;

private:
    Catalog();
    static std::unique_ptr<Catalog> fromText(std::string text, std::string &error);

    struct Served {
        std::string_view command;
        std::string_view right;  // empty: not declared
    };
    std::string text_;                         // the file, parsed in place
    std::unique_ptr<pugi::xml_document> doc_;  // holds every text below
    std::unordered_map<std::string_view, Message> messages_;
    std::vector<Served> commands_;
    std::vector<Status> statuses_;
};

// The text with %1..%9 replaced by the parameters; a placeholder without a
// parameter stays as it is, so that a mismatch shows.
std::string fillParameters(std::string_view text, const std::vector<std::string> &params);

// The message files of one folder, each read on first use. A file that
// cannot be read is reported once through `warn` and then counts as empty.
class Catalogs {
public:
    using Warn = std::function<void(const std::string &)>;
    Catalogs(std::string dir, Warn warn);

    // Null when the file is unreadable.
    const Catalog *get(std::string_view fileName);
    // The first message file of the folder, in name order, that serves the
    // command; null when none does.
    const Catalog *forCommand(std::string_view command);

private:
    std::string dir_;
    Warn warn_;
    std::map<std::string, std::unique_ptr<Catalog>, std::less<>> files_;
};

}  // namespace moncli
