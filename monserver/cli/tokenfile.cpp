/*
 * Writes a token to a file through a forked child, which runs as the person who gave the command,
 * while the parent goes on with its own work. The two talk over a socket pair in lockstep: one
 * line from the parent, one reply line from the child. The calls go start, write, keep. Destroying
 * the object closes the socket, which the child reads as the end of the stream, so it removes its
 * temporary file unless keep had succeeded.
 */
#include "monserver/cli/tokenfile.h"
#include "monserver/cli/writeall.h"

#include "monserver/cli/owner.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace monserver::cli {
namespace {

// One message: a line. False at the end of the stream before a whole line.
bool readLine(int fd, std::string &line) {
    // Reads byte by byte, so that nothing after the newline is taken from the stream: no buffer
    // here could hand it to the next call.
    line.clear();
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        if (c == '\n') return true;
        line += c;
    }
}

// Reads errno when called, so it must directly follow the failed call.
std::string failure(const std::string &what) { return what + ": " + std::strerror(errno); }

// Takes the identity of the person who ran the command, when this process
// is root and that person is someone else (sudo's invoking user).
bool becomePerson(std::string &error) {
    if (::geteuid() != 0) return true;
    const std::string person = invokingUser();
    const passwd *entry = ::getpwnam(person.c_str());
    if (entry == nullptr || entry->pw_uid == 0) return true;
    // The user ID changes last, because a process that has given up root can no longer set its
    // groups. initgroups replaces root's supplementary groups with the person's.
    if (::initgroups(entry->pw_name, entry->pw_gid) != 0 || ::setgid(entry->pw_gid) != 0 ||
        ::setuid(entry->pw_uid) != 0) {
        error = failure("cannot write the token file as " + person);
        return false;
    }
    return true;
}

// The checks on what is at the path now; "" when the token may go there.
std::string refusal(const std::string &path, bool replace) {
    // lstat looks at a link itself, not at its target. The owner is compared with the effective
    // user, so becomePerson must have run before.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? "" : failure("cannot read " + path);
    if (S_ISLNK(st.st_mode)) return path + " is a symbolic link; a token file is never written through one";
    if (!replace) return path + " already exists; add-user never overwrites a token file";
    if (!S_ISREG(st.st_mode)) return path + " is not a regular file";
    if (st.st_uid != ::geteuid())
        return path + " belongs to user ID " + std::to_string(st.st_uid) + "; a token file never replaces another's";
    return "";
}

// The child: makes the temporary file, then follows the parent's messages
// (W<token>: write it; K: put it in place). The end of the stream before K
// removes the file. Replies "+" or "-<reason>".
[[noreturn]] void writer(int fd, const std::string &path, bool replace) {
    // Without this, a reply to a parent that has ended would kill the child before it could remove
    // the temporary file.
    std::signal(SIGPIPE, SIG_IGN);
    std::string error;
    auto reply = [&](const std::string &text) { writeAll(fd, text + "\n"); };
    if (!becomePerson(error) || !(error = refusal(path, replace)).empty()) {
        reply("-" + error);
        ::_exit(1);
    }
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The temporary file shares the target's folder, so rename and link stay within one file
    // system. For the path "tok" the template is "./.tok.XXXXXX".
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    ::umask(077);
    const int file = ::mkostemp(temp.data(), O_CLOEXEC);
    if (file < 0) {
        reply("-" + failure("cannot create a file in " + folder.string()));
        ::_exit(1);
    }
    reply("+");
    std::string line;
    bool kept = false;
    while (!kept && readLine(fd, line)) {
        if (!line.empty() && line[0] == 'W') {
            const std::string text = line.substr(1) + "\n";
            // The fsync comes before the "+", so a parent that reads it knows the token is on
            // disk.
            if (::fchmod(file, 0600) != 0 || !writeAll(file, text) || ::fsync(file) != 0) {
                reply("-" + failure("cannot write " + path));
                break;
            }
            reply("+");
        } else if (line == "K") {
            // A new file never replaces one that appeared meanwhile.
            error = refusal(path, replace);
            bool placed = error.empty();
            if (placed) {
                struct stat st {};
                // If a file is there, refusal has allowed its replacement and rename swaps it in
                // one step. If none is there, link is used because it fails when a file appears in
                // between, where rename would overwrite it.
                placed = ::lstat(path.c_str(), &st) == 0 ? ::rename(temp.c_str(), path.c_str()) == 0
                                                         : ::link(temp.c_str(), path.c_str()) == 0 &&
                                                               ::unlink(temp.c_str()) == 0;
                if (!placed) error = failure("cannot put the token file at " + path);
            }
            if (!placed) {
                // This exit skips the unlink below, as the reply tells the user to find the token
                // in the temporary file.
                reply("-" + error + "; the token is in " + temp);
                ::_exit(1);
            }
            // Syncing the folder makes the new name last through a crash.
            const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            kept = true;
            reply("+");
        }
    }
    if (!kept) ::unlink(temp.c_str());
    ::_exit(kept ? 0 : 1);
}

}  // namespace

// The close must come first: the child waits in readLine until the stream ends, so waiting for it
// with the socket open would hang.
TokenFile::~TokenFile() {
    if (socket_ >= 0) ::close(socket_);
    if (child_ > 0) {
        int status = 0;
        while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

bool TokenFile::start(const std::string &path, bool replace, std::string &error) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        error = failure("cannot start the token file's writer");
        return false;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = failure("cannot start the token file's writer");
        ::close(pair[0]);
        ::close(pair[1]);
        return false;
    }
    if (pid == 0) {
        ::close(pair[0]);
        writer(pair[1], path, replace);
    }
    ::close(pair[1]);
    // Both members are set before the first reply is read, so the destructor also cleans up after
    // a child that refused.
    socket_ = pair[0];
    child_ = pid;
    std::string line;
    if (!readLine(socket_, line) || line != "+") {
        error = line.size() > 1 ? line.substr(1) : "the token file's writer stopped";
        return false;
    }
    return true;
}

bool TokenFile::exchange(const std::string &message, std::string &error) {
    std::string line;
    if (socket_ < 0 || !writeAll(socket_, message + "\n") || !readLine(socket_, line)) {
        error = "the token file's writer stopped";
        return false;
    }
    if (line == "+") return true;
    // Replies start with "+" or "-", so there is a first character to drop.
    error = line.substr(1);
    return false;
}

// The token must hold no newline, which would end the message early.
bool TokenFile::write(std::string_view token, std::string &error) {
    std::string request = "W";
    request += token;
    return exchange(request, error);
}

// Needs a write before it: on K alone the child would put an empty file in place.
bool TokenFile::keep(std::string &error) { return exchange("K", error); }

}  // namespace monserver::cli
