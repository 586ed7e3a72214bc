// Requests per second and latency percentiles of `monserver serve` answering
// the view command's query for all 1,000 destinations (eight hosts each),
// over loopback HTTP, at several numbers of concurrent clients.
//
//   cmake --build BUILD --target http_bench && BUILD/bench/http/http_bench [--requests N]
//       [--monserver PATH...]   several servers are measured in turn in the same run
#include "monserver/database.h"
#include "soap/soap.h"

#include <CLI/CLI.hpp>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    int requests = 2000;  // per run
    std::vector<int> clients = {1, 8, 32, 128};
    std::vector<std::string> servers = {MONSERVER_PATH};
    int rounds = 1;  // each server measured this many times, taking turns
};

// 1,000 destinations with eight hosts and ports each.
bool makeDatabase(const std::string &path, std::string &error) {
    std::vector<std::string> texts;
    texts.reserve(4000);
    for (int id = 0; id < 1000; ++id) {
        std::string hosts, ports;
        for (int h = 0; h < 8; ++h) {
            // Appended piece by piece: GCC 12 at -O3 misreads "literal" +
            // std::string as an overlapping copy (-Wrestrict).
            hosts.append(h ? "," : "").append("host").append(std::to_string(h)).append("-");
            hosts.append(std::to_string(id)).append(".example.net");
            ports.append(h ? "," : "").append(std::to_string(7320 + h));
        }
        texts.push_back("DEST_" + std::to_string(id));
        texts.push_back("Destination number " + std::to_string(id));
        texts.push_back(hosts);
        texts.push_back(ports);
    }
    static const char *const types[] = {"T", "W", "M"};
    std::vector<monserver::Destination> rows;
    for (int id = 0; id < 1000; ++id) {
        const auto at = static_cast<std::size_t>(id) * 4;
        rows.push_back({id, texts[at].c_str(), types[id % 3], texts[at + 1].c_str(), texts[at + 2].c_str(),
                        texts[at + 3].c_str(), id == 0 ? "Y" : "N"});
    }
    return monserver::createDatabase(path, rows, "", error);
}

std::string viewQuery() {
    std::string sql = "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER WHERE (ID = 0";
    for (int id = 1; id < 1000; ++id) sql += " OR ID = " + std::to_string(id);
    return sql + ")";
}

// The server's peak resident size in KiB, from /proc.
long peakKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

struct Server {
    pid_t pid = -1;
    int port = 0;
    ~Server() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status;
            ::waitpid(pid, &status, 0);
        }
    }
};

bool startServer(const std::string &binary, const std::string &db, Server &server) {
    int out[2];
    if (::pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> args = {binary, "serve", "--db", db, "--listen", "127.0.0.1:0", "--quiet"};
    std::vector<char *> argv;
    for (auto &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&server.pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        server.pid = -1;
        ::close(out[0]);
        return false;
    }
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = "listening on 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) return false;
    server.port = std::stoi(line.substr(prefix.size()));
    return true;
}

struct Run {
    double seconds = 0;
    std::vector<double> latenciesMs;
    int failures = 0;
};

// `clients` threads share `requests` requests; each thread keeps one
// connection open, or opens a new one per request.
Run measure(int port, const std::string &token, const std::string &body, std::size_t expectedSize, int clients,
            int requests, bool reconnect) {
    Run run;
    std::atomic<int> next{0}, failures{0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    const httplib::Headers headers{{"Authorization", "Bearer " + token}};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            auto client = std::make_unique<httplib::Client>("127.0.0.1", port);
            while (next++ < requests) {
                if (reconnect) client = std::make_unique<httplib::Client>("127.0.0.1", port);
                const auto begin = Clock::now();
                auto res = client->Post("/", headers, body, "text/xml; charset=utf-8");
                const auto end = Clock::now();
                if (!res || res->status != 200 || res->body.size() != expectedSize) {
                    ++failures;
                    if (std::getenv("HTTP_BENCH_DEBUG"))
                        std::fprintf(stderr, "failed: %s %d\n", res ? "status" : httplib::to_string(res.error()).c_str(),
                                     res ? res->status : 0);
                }
                latencies[static_cast<std::size_t>(t)].push_back(
                    std::chrono::duration<double, std::milli>(end - begin).count());
            }
        });
    for (auto &thread : threads) thread.join();
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto &part : latencies) run.latenciesMs.insert(run.latenciesMs.end(), part.begin(), part.end());
    std::sort(run.latenciesMs.begin(), run.latenciesMs.end());
    run.failures = failures;
    return run;
}

double percentile(const std::vector<double> &sorted, double p) {
    if (sorted.empty()) return 0;
    const auto at = static_cast<std::size_t>(std::lround(p / 100.0 * static_cast<double>(sorted.size() - 1)));
    return sorted[std::min(at, sorted.size() - 1)];
}

int run(int argc, char **argv) {
    Options options;
    CLI::App app{"HTTP benchmark of monserver serve: the view query for 1,000 destinations."};
    app.add_option("--requests", options.requests, "Requests per run")->capture_default_str();
    app.add_option("--clients", options.clients, "Numbers of concurrent clients")->capture_default_str();
    app.add_option("--monserver", options.servers, "monserver binaries to measure, in turn")->capture_default_str();
    app.add_option("--rounds", options.rounds, "Times each binary is measured, taking turns")->capture_default_str();
    CLI11_PARSE(app, argc, argv);

    char pattern[] = "/tmp/http-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 1;
    const std::filesystem::path dir = pattern;
    struct Cleanup {
        std::filesystem::path dir;
        ~Cleanup() { std::filesystem::remove_all(dir); }
    } cleanup{dir};

    const std::string db = (dir / "bench.db").string();
    std::string error, token;
    if (!makeDatabase(db, error) || !monserver::addUser(db, "bench", true, token, error)) {
        std::fprintf(stderr, "http_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string body = soap::queryRequest(viewQuery());
    int failed = 0;
    for (int round = 0; round < options.rounds; ++round)
        for (const auto &binary : options.servers) {
            Server server;
            if (!startServer(binary, db, server)) {
                std::fprintf(stderr, "http_bench: cannot start %s\n", binary.c_str());
                return 1;
            }
            httplib::Client probe("127.0.0.1", server.port);
            auto first = probe.Post("/", {{"Authorization", "Bearer " + token}}, body, "text/xml");
            if (!first || first->status != 200) {
                std::fprintf(stderr, "http_bench: the view query failed\n");
                return 1;
            }
            auto table = soap::parseTable(first->body);
            if (!std::holds_alternative<soap::Table>(table) || std::get<soap::Table>(table).rowCount != 1000) {
                std::fprintf(stderr, "http_bench: the answer does not hold 1000 rows\n");
                return 1;
            }
            std::printf("%s (round %d)\nview query for 1000 IDs: request %zu bytes, answer %zu bytes, %d requests "
                        "per run\n\n",
                        binary.c_str(), round + 1, body.size(), first->body.size(), options.requests);
            std::printf("%-8s %-11s %10s %9s %9s %9s %9s %9s\n", "clients", "connection", "req/s", "p50 ms",
                        "p90 ms", "p99 ms", "max ms", "failed");
            for (bool reconnect : {false, true})
                for (int clients : options.clients) {
                    const Run run = measure(server.port, token, body, first->body.size(), clients,
                                            options.requests, reconnect);
                    failed += run.failures;
                    std::printf("%-8d %-11s %10.0f %9.2f %9.2f %9.2f %9.2f %9d\n", clients,
                                reconnect ? "per request" : "kept",
                                static_cast<double>(run.latenciesMs.size()) / run.seconds,
                                percentile(run.latenciesMs, 50), percentile(run.latenciesMs, 90),
                                percentile(run.latenciesMs, 99), run.latenciesMs.empty() ? 0 : run.latenciesMs.back(),
                                run.failures);
                }
            std::printf("\nserver peak resident memory: %.1f MiB\n\n",
                        static_cast<double>(peakKib(server.pid)) / 1024.0);
        }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "http_bench: %s\n", e.what());
        return 1;
    }
}
