// The server's request handler, end to end over a sample database: the
// input is a request envelope, or (when it starts with '?') the SQL text of
// a Query sent by the user who may view, or (with '!') by one who may not.
//
// Checked: every request gets an envelope that the host's reader accepts,
// a table or a Fault, and the handler says which; a Fault carries a code
// and a text; a user without the view right never gets a table; an unknown
// token never authenticates.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/check.h"
#include "monserver/database.h"
#include "monserver/server.h"
#include "soap/soap.h"

namespace {

std::unique_ptr<monserver::Server> g_server;
constexpr std::string_view kViewer = "viewer";
std::string g_dir, g_path;

void removeDatabase() {
    g_server.reset();
    unlink(g_path.c_str());
    rmdir(g_dir.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char dir[] = "/tmp/ved-server-fuzz-XXXXXX";
    VED_FUZZ_CHECK(mkdtemp(dir) != nullptr);
    g_dir = dir;
    g_path = g_dir + "/events.db";
    std::string error;
    VED_FUZZ_CHECK(monserver::createDatabase(g_path, monserver::sampleDestinations(),
                                             std::string(kViewer), error));
    g_server = monserver::Server::open(g_path, error);
    VED_FUZZ_CHECK(g_server != nullptr);
    std::atexit(removeDatabase);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char *>(data), size);
    std::string envelope(input);
    std::string_view user = kViewer;
    bool query = false;
    if (!input.empty() && (input[0] == '?' || input[0] == '!')) {
        if (input[0] == '!') user = "nobody";
        envelope = soap::queryRequest(input.substr(1));
        query = true;
    }

    const monserver::Reply reply = g_server->answer(envelope, user);
    auto request = soap::parseRequest(envelope);
    const auto *r = std::get_if<soap::Request>(&request);
    if (r != nullptr && r->op == soap::Request::CheckAccess) {
        auto granted = soap::parseAccess(reply.envelope);
        VED_FUZZ_CHECK(std::holds_alternative<bool>(granted) != reply.isFault());
    } else {
        auto table = soap::parseTable(reply.envelope);
        const auto *error = std::get_if<soap::Error>(&table);
        VED_FUZZ_CHECK((error != nullptr && error->kind == soap::Error::Fault) == reply.isFault());
        if (error != nullptr) VED_FUZZ_CHECK(!error->code.empty() && !error->message.empty());
        if (query) VED_FUZZ_CHECK(r != nullptr);
        if (user != kViewer) VED_FUZZ_CHECK(reply.isFault());
    }
    if (r == nullptr) VED_FUZZ_CHECK(reply.isFault());

    VED_FUZZ_CHECK(g_server->authenticate(input).status == monserver::Server::Identity::Unknown);
    return 0;
}
