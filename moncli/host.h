// What the host services share within one run of moncli: the message files,
// the chosen output, the open session, and the texts they hand out.
#pragma once

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "moncli/catalog.h"
#include "moncli/output.h"
#include "moncli/session.h"

namespace moncli {

struct HostState {
    std::unique_ptr<Catalogs> catalogs;  // null: every lookup falls back to the key
    Format format = Format::Table;
    std::FILE *out = stdout;             // tables
    std::FILE *messages = stderr;        // messages shown by displayMsg
    Session *session = nullptr;          // the session handed to the command
    std::deque<std::string> texts;       // texts handed out until the command returns
    std::vector<std::string> notes;      // host-side troubles to tell the user
    int tables = 0;                      // tables the command handed over for output

    // Forgets what was handed out for the last command.
    void endCommand() {
        texts.clear();
        tables = 0;
    }
};

HostState &hostState();

// The text of `key` in `messageFile` with the parameters filled in, or a
// fallback that names the key and shows the parameters. Never fails.
std::string messageText(const char *key, const std::vector<std::string> &params,
                        const char *messageFile);

}  // namespace moncli
