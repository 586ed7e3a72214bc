/*
 * Lets root work on another user's database without leaving root's files behind, and keeps track
 * of who really gave the command. The order matters: invokingUser has to read the real user ID
 * before actAsOwner replaces it, and auditName then joins the two identities for the audit.
 * shellLine rebuilds the command line so that a refusal can show a runuser command ready to paste.
 */
#include "monserver/cli/owner.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

namespace monserver::cli {

std::string shellLine(int argc, const char *const *argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i > 0) line += ' ';
        // An empty argument counts as not plain and becomes '', since it would otherwise vanish
        // from the pasted command.
        const bool plain = !arg.empty() && arg.find_first_not_of(
                                               "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                               "0123456789-_./=:,+@%") == std::string_view::npos;
        if (plain) {
            line += arg;
            continue;
        }
        line += '\'';
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped one and reopens it: it's becomes 'it'\''s'.
        for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
        line += '\'';
    }
    return line;
}

namespace {

std::string nameOf(uid_t uid) {
    const passwd *entry = ::getpwuid(uid);
    return entry != nullptr && entry->pw_name != nullptr ? entry->pw_name : std::to_string(uid);
}

}  // namespace

std::string invokingUser() {
    const char *sudoUser = std::getenv("SUDO_USER");
    const char *sudoUid = std::getenv("SUDO_UID");
    if (sudoUser != nullptr && sudoUid != nullptr && *sudoUser != '\0') {
        const passwd *entry = ::getpwnam(sudoUser);
        // The variables are plain environment and could be set by hand or left over, so the name
        // counts only if its account has the very ID in SUDO_UID, compared as decimal text.
        if (entry != nullptr && std::to_string(entry->pw_uid) == sudoUid) return sudoUser;
    }
    return nameOf(::getuid());
}

std::string auditName(const std::string &person, const std::string &actingAs) {
    if (person == "root" || person == actingAs || actingAs.empty()) return person;
    return person + " (as " + actingAs + ")";
}

bool actAsOwner(const std::string &path, bool ofFolder, const std::string &commandLine,
                std::string &error) {
    if (::geteuid() != 0) return true;
    std::string target = path;
    if (ofFolder) {
        // For /srv/mon/events.db this gives /srv/mon; a bare events.db gives an empty parent,
        // hence the current folder.
        target = std::filesystem::path(path).parent_path().string();
        if (target.empty()) target = ".";
    }
    // The path itself, never what a link there points to: a link that the
    // owner made to a file only root may change must not make root change it.
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || st.st_uid == 0) return true;  // root's, or the command says why

    const passwd *owner = ::getpwuid(st.st_uid);
    if (owner == nullptr || owner->pw_name == nullptr) {
        error = target + " belongs to user ID " + std::to_string(st.st_uid) +
                ", which has no name here; run monserver as that user; nothing was changed";
        return false;
    }
    // getpwuid returns storage that later lookups may overwrite, so the fields are copied before
    // initgroups.
    const std::string name = owner->pw_name;
    const gid_t group = owner->pw_gid;
    const uid_t uid = owner->pw_uid;
    // A -wal or -shm file that root made before would stop the owner; it
    // has to be given back first.
    if (!ofFolder) {
        for (const char *suffix : {"-wal", "-shm"}) {
            struct stat side {};
            const std::string file = path + suffix;
            if (::lstat(file.c_str(), &side) == 0 && side.st_uid != uid) {
                error = file + " belongs to user ID " + std::to_string(side.st_uid) + ", not to " + name +
                        ", who owns " + path + "; give it back (chown " + name + ": " + file +
                        ") or run: runuser -u " + name + " -- " + commandLine + "; nothing was changed";
                return false;
            }
        }
    }
    // The user ID goes last: setting the groups needs root's privilege, and setuid by root also
    // replaces the real and saved IDs, so there is no way back.
    if (::initgroups(name.c_str(), group) != 0 || ::setgid(group) != 0 || ::setuid(uid) != 0 ||
        ::geteuid() != uid) {
        error = std::string("cannot act as ") + name + ", who owns " + target + " (" + std::strerror(errno) +
                "); run: runuser -u " + name + " -- " + commandLine + "; nothing was changed";
        return false;
    }
    std::cerr << "monserver: acting as " << name << ", who owns " << target << "\n";
    return true;
}

}  // namespace monserver::cli
