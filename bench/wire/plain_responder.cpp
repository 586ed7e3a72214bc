// The yardstick for `monserver serve`: a plain libmicrohttpd responder with
// the server's threading (epoll event loops in a pool of the same size) that
// answers every POST with the same bytes, read once from a file.
//
//   plain_responder serve ANSWER-FILE [LOOPS]   prints "listening on 127.0.0.1:PORT"
//   plain_responder request N                   the view query's envelope for IDs 0..N-1
#include "soap/soap.h"

#include <microhttpd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

namespace {

std::string g_answer;

MHD_Result onRequest(void *, MHD_Connection *connection, const char *, const char *, const char *,
                     const char *, std::size_t *size, void **context) {
    // The first call only announces the request; the body arrives in
    // pieces, each taken and dropped; the answer goes once it is all in.
    if (*context == nullptr) {
        *context = connection;
        return MHD_YES;
    }
    if (*size != 0) {
        *size = 0;
        return MHD_YES;
    }
    MHD_Response *response = MHD_create_response_from_buffer(
        g_answer.size(), const_cast<char *>(g_answer.data()), MHD_RESPMEM_PERSISTENT);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/xml; charset=utf-8");
    const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    MHD_destroy_response(response);
    return queued;
}

int serve(const char *file, unsigned loops) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "plain_responder: cannot read %s\n", file);
        return 1;
    }
    g_answer.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    sockaddr_in loopback{};
    loopback.sin_family = AF_INET;
    loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ITC | MHD_USE_ERROR_LOG, 0, nullptr, nullptr,
        &onRequest, nullptr, MHD_OPTION_THREAD_POOL_SIZE, loops, MHD_OPTION_CONNECTION_LIMIT, 1000u,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<const sockaddr *>(&loopback), MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "plain_responder: cannot start\n");
        return 1;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    std::printf("listening on 127.0.0.1:%u\n", info != nullptr ? info->port : 0u);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    MHD_stop_daemon(daemon);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], "serve") == 0)
        return serve(argv[2], argc >= 4 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 4u);
    if (argc == 3 && std::strcmp(argv[1], "request") == 0) {
        const int n = static_cast<int>(std::strtol(argv[2], nullptr, 10));
        std::string sql = "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM "
                          "TQCAT.EVNTSERVER WHERE (ID = 0";
        for (int id = 1; id < n; ++id) sql.append(" OR ID = ").append(std::to_string(id));
        sql += ")";
        std::fputs(soap::queryRequest(sql).c_str(), stdout);
        return 0;
    }
    std::fprintf(stderr, "usage: plain_responder serve ANSWER-FILE [LOOPS] | request N\n");
    return 2;
}
