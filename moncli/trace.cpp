/*
 * Holds the trace settings, works out which levels are on for a traced function, and writes the
 * trace lines. parseRules() turns a setting into rules and configure() installs them. RAS1_Sync()
 * then stores a descriptor's flags and copies its sync counter into the stamp. When configure()
 * raises that counter, the stamp no longer equals it, which marks the flags as stale. RAS1_Event()
 * and RAS1_Printf() don't look at the flags: what reaches them is written. Everything shares one
 * Facility, whose mutex guards the rules, the output and the known descriptors.
 */
#include "moncli/exports.h"
#include "moncli/trace.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unordered_set>

#include "terminal/escape.h"

namespace moncli::trace {
namespace {

// The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Empty pieces are handed over too, so each caller decides what they mean: "a;;b" gives "a", ""
// and "b", and an empty text gives one empty piece.
template <class F>
void split(std::string_view s, std::string_view separators, F &&each) {
    while (true) {
        std::size_t at = s.find_first_of(separators);
        each(trim(s.substr(0, at)));
        if (at == std::string_view::npos) return;
        s.remove_prefix(at + 1);
    }
}

std::optional<unsigned> levelFlags(std::string_view word) {
    struct Level { std::string_view name; unsigned flags; };
    static constexpr Level kLevels[] = {
        {"none", 0u},          {"error", RAS1_ERROR}, {"detail", RAS1_DETAIL},
        {"flow", RAS1_FLOW},   {"all", ~0u},
    };
    // The comparison covers only the word's own length, so "err" or an empty word would pass as a
    // level; the equal sizes rule that out.
    for (const Level &l : kLevels)
        if (strncasecmp(word.data(), l.name.data(), word.size()) == 0 &&
            word.size() == l.name.size())
            return l.flags;
    // strtoul would also take leading blanks and a sign, turning "-1" into a huge value, so the
    // word must begin with a digit.
    if (word.empty() || !(word[0] >= '0' && word[0] <= '9')) return std::nullopt;
    // The view may run on into the rest of the setting, while strtoul needs a text that ends with
    // the word.
    std::string text(word);
    char *end = nullptr;
    // strtoul reports overflow through errno and never clears it. Base 0 reads "0x41" as 65 and
    // "010" as 8.
    errno = 0;
    unsigned long value = std::strtoul(text.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || value > UINT_MAX) return std::nullopt;
    return static_cast<unsigned>(value);
}

struct Facility {
    std::mutex mutex;
    std::vector<Rule> rules;
    std::FILE *out = stderr;
    bool ownsOut = false;
    // Not owned: a descriptor must be taken out with forgetWhere() before its memory goes, as
    // configure() follows these pointers.
    std::unordered_set<RAS1_Descriptor *> known;

    ~Facility() {
        if (ownsOut) std::fclose(out);
    }

    // Takes the mutex itself, so a caller must not hold it. A null descriptor, or one without
    // names, is shown as "?".
    void write(const RAS1_Descriptor *d, int line, std::string_view text) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        tm local{};
        localtime_r(&now.tv_sec, &local);
        char stamp[40];
        std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        // Nanoseconds cut to microseconds and padded to six digits: 5000000 ns becomes ".005000".
        std::snprintf(stamp + n, sizeof stamp - n, ".%06ld", now.tv_nsec / 1000);

        std::string_view file = "?", function = "?";
        if (d != nullptr) {
            if (d->name != nullptr) function = {d->name, static_cast<std::size_t>(d->nameLen)};
            if (d->unit != nullptr && d->unit->file != nullptr)
                file = {d->unit->file, static_cast<std::size_t>(d->unit->fileLen)};
        }
        std::string lineText;
        lineText.reserve(text.size() + 96);
        lineText.append(stamp).append(" [").append(std::to_string(getpid())).append("] ");
        lineText.append(file).append(":").append(std::to_string(line)).append(" ");
        // Escaped, as the text may hold database values or server messages.
        lineText.append(function).append(": ").append(terminal::escape(text)).append("\n");
        // The line is complete by now, so the lock covers only the output, and one write under it
        // keeps the lines of several threads apart.
        std::lock_guard lock(mutex);
        std::fwrite(lineText.data(), 1, lineText.size(), out);
        std::fflush(out);
    }
};

// Built on first use, so that tracing also works while other static objects are still being
// constructed.
Facility &facility() {
    static Facility f;
    return f;
}

std::string_view descriptorName(const RAS1_Descriptor *d) {
    return d->name != nullptr ? std::string_view(d->name, static_cast<std::size_t>(d->nameLen))
                              : std::string_view{};
}

std::string_view descriptorFile(const RAS1_Descriptor *d) {
    return d->unit != nullptr && d->unit->file != nullptr
               ? std::string_view(d->unit->file, static_cast<std::size_t>(d->unit->fileLen))
               : std::string_view{};
}

}  // namespace

// The rules are collected aside and replace `rules` only when the whole setting is good; after an
// error the caller's rules are unchanged. An empty setting gives no rules, which turns all levels
// off.
std::optional<std::string> parseRules(std::string_view setting, std::vector<Rule> &rules) {
    std::vector<Rule> parsed;
    std::optional<std::string> error;
    // split() cannot be stopped, so after the first error the remaining pieces are skipped and
    // that error is the one reported.
    split(setting, ";", [&](std::string_view ruleText) {
        if (error || ruleText.empty()) return;
        Rule rule;
        std::size_t colon = ruleText.find(':');
        // Without a colon the whole rule is levels. An empty level is an error, so "error," and
        // ":main" are both refused.
        split(trim(ruleText.substr(0, colon)), ",+", [&](std::string_view word) {
            if (error) return;
            std::optional<unsigned> flags = levelFlags(word);
            if (!flags)
                error = "unknown trace level '" + std::string(word) +
                        "' (use none, error, detail, flow, all or a number such as 0x41)";
            else
                rule.flags |= *flags;
        });
        if (colon != std::string_view::npos) {
            split(ruleText.substr(colon + 1), ",", [&](std::string_view pattern) {
                if (!pattern.empty()) rule.patterns.emplace_back(pattern);
            });
            // "flow:" must not pass, because a rule with an empty pattern list applies to every
            // function.
            if (rule.patterns.empty() && !error)
                error = "no function or source file after ':' in '" + std::string(ruleText) + "'";
        }
        parsed.push_back(std::move(rule));
    });
    if (error) return error;
    rules = std::move(parsed);
    return std::nullopt;
}

// Flags only add up: in "all;none:main" the second rule takes nothing away, and main keeps every
// level.
unsigned flagsFor(const std::vector<Rule> &rules, std::string_view function,
                  std::string_view file) {
    const std::string name(function), source(file);
    unsigned flags = 0;
    for (const Rule &rule : rules) {
        bool applies = rule.patterns.empty();
        for (const std::string &p : rule.patterns) {
            if (fnmatch(p.c_str(), name.c_str(), 0) == 0 ||
                fnmatch(p.c_str(), source.c_str(), 0) == 0) {
                applies = true;
                break;
            }
        }
        if (applies) flags |= rule.flags;
    }
    return flags;
}

namespace {

// Opens the trace file for appending, created private since the lines hold
// database contents. Refused: a symbolic link (its target could be any file
// of the caller's), anything but a regular file (a FIFO is opened without
// waiting for a reader), a file of another user, or one that group or
// others may read.
std::FILE *openTraceFile(const std::string &path, std::string &error) {
    // The mode counts only when the file is created; one that exists already is judged by the
    // fstat checks below, on the opened descriptor.
    const int fd = open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK,
                        0600);
    if (fd < 0) {
        error = "cannot open trace file " + path + ": " +
                (errno == ELOOP ? std::string("it is a symbolic link") : std::strerror(errno));
        return nullptr;
    }
    struct stat st{};
    std::string why;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        why = "it is not a regular file";
    else if (st.st_uid != geteuid())
        why = "it is owned by another user (uid " + std::to_string(st.st_uid) + ")";
    else if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        why = "group or others may read it; run: chmod 600 " + path;
    // On success the stream takes over the descriptor, and fclose will close it; otherwise it is
    // closed below.
    std::FILE *out = why.empty() ? fdopen(fd, "a") : nullptr;
    if (out == nullptr) {
        // Read before close(), which may change errno.
        if (why.empty()) why = std::strerror(errno);
        close(fd);
        error = "refusing trace file " + path + ": " + why;
    }
    return out;
}

}  // namespace

bool configure(Settings settings, std::string &error) {
    std::FILE *out = stderr;
    if (!settings.file.empty()) {
        // Opened before the lock is taken and before anything is changed, so a failure leaves the
        // old settings working.
        out = openTraceFile(settings.file, error);
        if (out == nullptr) return false;
    }
    Facility &f = facility();
    std::lock_guard lock(f.mutex);
    // Closed under the lock, so no thread can be writing to it. Standard error and a stream given
    // to redirect() are not owned and stay open.
    if (f.ownsOut) std::fclose(f.out);
    f.out = out;
    f.ownsOut = out != stderr;
    f.rules = std::move(settings.rules);
    // Several descriptors may share one counter: raise each counter once.
    std::set<int *> counters;
    for (RAS1_Descriptor *d : f.known)
        if (d->syncCounter != nullptr) counters.insert(d->syncCounter);
    // Any change makes the stored stamps differ: with the counter going from 7 to 8, a stamp of 7
    // is out of date. At INT_MAX it starts again at 1, as signed overflow is undefined.
    for (int *c : counters) *c = *c == INT_MAX ? 1 : *c + 1;
    return true;
}

// `gone` runs with the mutex held, so it must not call back into the trace functions.
void forgetWhere(const std::function<bool(const RAS1_Descriptor *)> &gone) {
    Facility &f = facility();
    std::lock_guard lock(f.mutex);
    std::erase_if(f.known, [&](RAS1_Descriptor *d) { return gone(d); });
}

// The stream must stay open until another redirect() or configure() replaces it. The rules are
// kept.
void redirect(std::FILE *stream) {
    Facility &f = facility();
    std::lock_guard lock(f.mutex);
    if (f.ownsOut) std::fclose(f.out);
    f.out = stream;
    f.ownsOut = false;
}

}  // namespace moncli::trace

using moncli::trace::facility;

extern "C" {

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    if (d == nullptr) return 0;
    auto &f = facility();
    std::lock_guard lock(f.mutex);
    // Remembered so that configure() can reach its counter; a descriptor that syncs again is
    // stored once.
    f.known.insert(d);
    unsigned flags =
        moncli::trace::flagsFor(f.rules, moncli::trace::descriptorName(d),
                                moncli::trace::descriptorFile(d));
    d->flags = flags;
    // Copied under the same lock under which configure() swaps the rules and raises the counter,
    // so a current stamp never goes with flags from older rules.
    if (d->syncCounter != nullptr) d->stamp = *d->syncCounter;
    return flags;
}

void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...) {
    switch (kind) {
    case RAS1_EV_ENTRY:
        facility().write(d, line, "Entry");
        break;
    case RAS1_EV_EXIT_VALUE: {
        va_list ap;
        va_start(ap, kind);
        // This kind needs one further argument, and it must be a long: passing an int would be
        // undefined behaviour. The other kinds read none.
        long value = va_arg(ap, long);
        va_end(ap);
        facility().write(d, line, "Exit, result = " + std::to_string(value));
        break;
    }
    case RAS1_EV_EXIT:
        facility().write(d, line, "Exit");
        break;
    default:
        facility().write(d, line, "Event " + std::to_string(kind));
        break;
    }
}

void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...) {
    if (format == nullptr) return;
    char small[512];
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The first vsnprintf uses up `ap`, so a second pass for a long text needs its own copy.
    va_copy(again, ap);
    int n = std::vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0) {
        va_end(again);
        return;
    }
    // `n` leaves out the closing NUL: 511 characters still fit in the buffer, 512 take the second
    // pass.
    if (static_cast<std::size_t>(n) < sizeof small) {
        va_end(again);
        facility().write(d, line, std::string_view(small, static_cast<std::size_t>(n)));
        return;
    }
    // One byte more for the NUL that vsnprintf writes, cut off again below.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));
    facility().write(d, line, text);
}

}  // extern "C"
