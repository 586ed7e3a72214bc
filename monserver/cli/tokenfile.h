// A token file written by the person who asked for it. The command makes
// it before it acts as the database's owner: a child process, which keeps
// the identity of the person who ran the command (root as root; under sudo
// the invoking user, as the audit names them), makes a temporary file
// (mode 0600) beside the path, writes the token into it when the command
// sends it, and puts it in place when the change is committed. A command
// that ends before that leaves no file. The token file is never written
// through a symbolic link, and never replaces another user's file, so that
// moncli, which refuses a token file of another user or one that others may
// read, takes it.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace monserver::cli {

class TokenFile {
public:
    TokenFile() = default;
    ~TokenFile();
    TokenFile(const TokenFile &) = delete;
    TokenFile &operator=(const TokenFile &) = delete;

    // Starts the writer for `path`; with `replace`, a regular file of the
    // writer's at the path is replaced (else any file there is refused).
    // False with the reason in `error`; nothing is left behind then.
    bool start(const std::string &path, bool replace, std::string &error);
    // Writes the token into the temporary file and forces it to disk.
    bool write(std::string_view token, std::string &error);
    // Puts the file in place; false with the reason, which says where the
    // token is, when it cannot.
    bool keep(std::string &error);

private:
    bool exchange(const std::string &message, std::string &error);

    int socket_ = -1;
    pid_t child_ = -1;
};

}  // namespace monserver::cli
