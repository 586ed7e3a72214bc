// Changes per second and latency percentiles of `monserver serve` for the
// edit command's UPDATE, over loopback HTTP, at 1, 8 and 32 concurrent
// clients. Every change is a write transaction with its audit row, committed
// to the disk (WAL, synchronous=FULL) before it is answered.
//
//   cmake --build BUILD --target change_bench && BUILD/bench/http/change_bench [REQUESTS [DIR]]
//
// The database lives in DIR (default: the current folder), so that a commit
// costs what the disk there makes it cost. Each request is a connection of
// its own, as moncli makes them.
#include "monserver/database.h"
#include "monserver/editor.h"
#include "soap/soap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status;
            ::waitpid(pid, &status, 0);
        }
    }
};

bool start(const std::string &db, ServerProcess &server) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {MONSERVER_PATH, "serve", "--quiet", "--db", db, "--listen", "127.0.0.1:0"};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const bool spawned = posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string line;
    char c;
    while (spawned && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    if (!spawned) server.pid = -1;
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return false;
    server.port = std::stoi(line.substr(prefix.size()));
    return true;
}

// One POST on a connection of its own; true for a 200 answer.
bool post(int port, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
              ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
    std::string answer;
    char buffer[4096];
    for (ssize_t n; ok && (n = ::read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return ok && answer.rfind("HTTP/1.1 200", 0) == 0;
}

std::string request(const std::string &token, int id, int serial) {
    const std::string body = soap::queryRequest("UPDATE TQCAT.EVNTSERVER SET TEXT = 'change " + std::to_string(serial) +
                                                "' WHERE ID = " + std::to_string(id));
    return "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
           "\r\nContent-Type: text/xml; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(at, sorted.size() - 1)];
}

int run(int argc, char **argv) {
    const int requests = argc > 1 ? std::stoi(argv[1]) : 600;
    const std::filesystem::path parent = argc > 2 ? argv[2] : ".";
    std::string pattern = (parent / "change-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return 1;
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{pattern};

    const std::string db = pattern + "/bench.db";
    std::vector<monserver::Destination> rows;
    for (int id = 0; id < 32; ++id)
        rows.push_back({id, "DEST", "T", "start", "h1.example.net,h2.example.net", "7301,7302", id == 0 ? "Y" : "N"});
    std::string error, token;
    if (!monserver::createDatabase(db, rows, "", error) || !monserver::addUser(db, "bench", true, token, error) ||
        !monserver::setRights(db, "bench", std::nullopt, true, error)) {
        std::fprintf(stderr, "change_bench: %s\n", error.c_str());
        return 1;
    }
    ServerProcess server;
    if (!start(db, server) || !post(server.port, request(token, 0, 0))) {
        std::fprintf(stderr, "change_bench: cannot start %s or change a destination\n", MONSERVER_PATH);
        return 1;
    }
    std::printf("UPDATE of one destination's description, %d requests per run, database in %s\n\n", requests,
                std::filesystem::absolute(parent).c_str());
    std::printf("%-8s %10s %9s %9s %9s %9s\n", "clients", "changes/s", "p50 ms", "p99 ms", "max ms", "failed");
    int failedTotal = 0;
    for (int clients : {1, 8, 32}) {
        std::atomic<int> next{0}, failed{0};
        std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
        const auto begin = Clock::now();
        std::vector<std::thread> threads;
        for (int t = 0; t < clients; ++t)
            threads.emplace_back([&, t] {
                for (int serial; (serial = next++) < requests;) {
                    const std::string text = request(token, t, serial);
                    const auto sent = Clock::now();
                    if (!post(server.port, text)) ++failed;
                    latencies[static_cast<std::size_t>(t)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
            });
        for (auto &thread : threads) thread.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::vector<double> all;
        for (auto &part : latencies) all.insert(all.end(), part.begin(), part.end());
        std::sort(all.begin(), all.end());
        std::printf("%-8d %10.0f %9.2f %9.2f %9.2f %9d\n", clients, static_cast<double>(all.size()) / seconds,
                    percentile(all, 50), percentile(all, 99), all.empty() ? 0 : all.back(), failed.load());
        failedTotal += failed;
    }
    return failedTotal == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "change_bench: %s\n", e.what());
        return 1;
    }
}
