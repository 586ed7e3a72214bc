// HTTPS as an operator runs it: keys kept as Debian keeps them (root's,
// readable by the server's group), a reload that replaces the certificate
// and key or keeps them when the new ones are bad, and plain HTTP sent to
// the TLS port named as such.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <thread>

#include "tests/e2e/tools.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;

const std::vector<Destination> kDestinations = {{3, "ALPHA", "T", "Main events", "a1.example", "7320", "Y"}};

// A self-signed certificate for 127.0.0.1 and its key, as NAME.pem and NAME.key.
void makePair(const TempDir &dir, const std::string &name) {
    const Outcome made = run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                              "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", dir.file(name + ".key"),
                              "-out", dir.file(name + ".pem")});
    ASSERT_EQ(made.exitCode, 0) << made.err;
}

// Puts a copy of `from` at `to` in one rename, with the mode given, as an
// operator's tools replace a file.
void install(const std::string &from, const std::string &to, mode_t mode) {
    const std::string next = to + ".new";
    std::filesystem::copy_file(from, next, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(::chmod(next.c_str(), mode), 0);
    ASSERT_EQ(::rename(next.c_str(), to.c_str()), 0);
}

class Tls : public testing::Test {
protected:
    void SetUp() override {
        makeDatabase(db_, kDestinations);
        Outcome o = run({kMonserver, "rotate-token", "--db", db_, "--token-file", token_, userName()});
        ASSERT_EQ(o.exitCode, 0) << o.err;
        makePair(dir_, "one");
        makePair(dir_, "two");
        install(dir_.file("one.pem"), cert_, 0644);
        install(dir_.file("one.key"), key_, 0640);
    }
    // Starts serving cert_ and key_; false when it did not start.
    bool serve() {
        server_ = std::make_unique<Background>(
            std::vector<std::string>{kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--tls-cert",
                                     cert_, "--tls-key", key_},
            std::map<std::string, std::optional<std::string>>{}, log_);
        std::optional<std::string> line = server_->firstLine(10s);
        if (!line) return false;
        address_ = line->substr(std::string("listening on ").size());
        return true;
    }
    // A view over `scheme` that trusts only the certificate `trusted`.
    Outcome view(const std::string &scheme, const std::string &trusted = "one") {
        return moncli({"--server", scheme + "://" + address_ + "/", "--token-file", token_, "--ca-file",
                       dir_.file(trusted + ".pem"), "--timeout", "5", "vieweventdest", "-i", "3"});
    }
    // Sends SIGHUP and waits for the reload's log line; its text.
    std::string reload() {
        const std::size_t before = reloads();
        server_->signal(SIGHUP);
        for (int i = 0; i < 200 && reloads() == before; ++i) std::this_thread::sleep_for(10ms);
        const std::string log = server_->stderrText();
        const std::size_t at = log.rfind("reloading on SIGHUP");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
    std::size_t reloads() const {
        const std::string log = server_->stderrText();
        std::size_t n = 0;
        for (std::size_t at = log.find("reloading on SIGHUP"); at != std::string::npos;
             at = log.find("reloading on SIGHUP", at + 1))
            ++n;
        return n;
    }
    TempDir dir_;
    std::string db_ = dir_.file("events.db"), token_ = dir_.file("token"), log_ = dir_.file("log");
    std::string cert_ = dir_.file("cert.pem"), key_ = dir_.file("key.pem");
    std::unique_ptr<Background> server_;
    std::string address_;
};

// Who may read and write the key decides; a key the server's group may read
// but not write (root:monserver 0640 on a Debian host) is served.
TEST_F(Tls, TheKeyMayBeReadByItsOwnerAndTheServersGroupOnly) {
    const group *other = ::getgrnam("nogroup");
    struct Case {
        mode_t mode;
        bool otherGroup;
        const char *refusal;  // null: served
    } cases[] = {
        {0640, false, nullptr},
        {0600, false, nullptr},
        {0440, false, nullptr},
        {0644, false, "may be read or written by others (mode 0644)"},
        {0642, false, "may be read or written by others (mode 0642)"},
        {0660, false, "may be written by its group"},
        {0640, true, "which this server is not in"},
        {0600, true, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.mode) + (c.otherGroup ? " of another group" : ""));
        if (c.otherGroup && (other == nullptr || ::geteuid() != 0)) continue;  // chgrp to a group not ours needs root
        ASSERT_EQ(::chown(key_.c_str(), ::geteuid(), c.otherGroup ? other->gr_gid : ::getegid()), 0);
        ASSERT_EQ(::chmod(key_.c_str(), c.mode), 0);
        const Outcome o = run({kMonserver, "serve", "--db", db_, "--listen", "127.0.0.1:0", "--tls-cert", cert_,
                               "--tls-key", key_, "--grace", "0"},
                              RunOptions{{}, {}, false, c.refusal ? 30000ms : 1500ms});
        if (c.refusal == nullptr) {
            EXPECT_TRUE(o.timedOut) << "not served: " << o.err;
            EXPECT_EQ(o.out.rfind("listening on ", 0), 0u) << o.out;
        } else {
            EXPECT_EQ(o.exitCode, 1) << o.err;
            EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
            EXPECT_NE(o.err.find("chmod 640 " + key_), std::string::npos) << o.err;
        }
    }
}

TEST_F(Tls, SighupReadsTheCertificateAndKeyAgainAndKeepsThemWhenTheNewOnesAreBad) {
    ASSERT_TRUE(serve());
    ASSERT_EQ(view("https").exitCode, 0);
    EXPECT_NE(view("https", "two").exitCode, 0) << "the second certificate was trusted before it was served";

    install(dir_.file("two.pem"), cert_, 0644);
    install(dir_.file("two.key"), key_, 0640);
    EXPECT_NE(reload().find("read the TLS certificate and key again"), std::string::npos) << server_->stderrText();
    Outcome o = view("https", "two");
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_NE(view("https", "one").exitCode, 0) << "the old certificate is still served";

    // Each bad new pair is refused with its reason; the pair in use stays.
    struct Case {
        const char *cert, *key;
        mode_t keyMode;
        const char *reason;
    } cases[] = {
        {"one.pem", "two.key", 0640, "the TLS key is not the key of the certificate"},
        {"two.pem", "two.key", 0644, "may be read or written by others"},
        {"two.pem", "token", 0600, "not an unencrypted PEM private key"},
        {"token", "two.key", 0640, "not a PEM certificate chain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " with " + c.key);
        install(dir_.file(c.cert), cert_, 0644);
        install(dir_.file(c.key), key_, c.keyMode);
        const std::string line = reload();
        EXPECT_NE(line.find("kept the TLS certificate and key in use"), std::string::npos) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        o = view("https", "two");
        EXPECT_EQ(o.exitCode, 0) << o.err;
    }
    std::filesystem::remove(key_);
    EXPECT_NE(reload().find("cannot open the TLS key"), std::string::npos);
    EXPECT_EQ(view("https", "two").exitCode, 0);
    EXPECT_TRUE(server_->running());
    EXPECT_EQ(server_->stop(), 0);
}

// Plain HTTP to the TLS port gets no HTTP answer; moncli finds that the port
// takes a TLS handshake and says so. A port that closes without a word and
// takes no handshake either is not said to speak TLS.
TEST_F(Tls, PlainHttpToTheTlsPortIsToldToUseHttps) {
    ASSERT_TRUE(serve());
    Outcome o = view("http");
    EXPECT_EQ(o.exitCode, 76) << o.err;
    EXPECT_NE(o.err.find("speaks TLS, not plain HTTP: use https://" + address_ + "/"), std::string::npos) << o.err;
    EXPECT_EQ(server_->stop(), 0);

    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(silent, 8), 0);
    socklen_t size = sizeof addr;
    ::getsockname(silent, reinterpret_cast<sockaddr *>(&addr), &size);
    address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    std::thread closer([silent] {
        // The request, then the handshake of the probe: each closed unanswered.
        for (int i = 0; i < 2; ++i) {
            const int peer = ::accept(silent, nullptr, nullptr);
            if (peer < 0) return;
            char buffer[4096];
            (void)::recv(peer, buffer, sizeof buffer, 0);
            ::close(peer);
        }
    });
    o = view("http");
    closer.join();
    ::close(silent);
    EXPECT_EQ(o.exitCode, 76) << o.err;
    EXPECT_EQ(o.err.find("speaks TLS"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("not HTTP"), std::string::npos) << o.err;
}

// A certificate past its end (made here by a one-off CA run of openssl with
// dates of 2020) is served, but the log says so at start and on each reload
// while it is the one served, and its end is a metric.
TEST_F(Tls, AnExpiredCertificateIsNamedInTheLogAndItsEndIsAMetric) {
    const std::string ca = dir_.file("ca");
    std::filesystem::create_directories(ca + "/db");
    std::ofstream(ca + "/db/index.txt").close();
    std::ofstream(ca + "/db/serial") << "01\n";
    std::ofstream(ca + "/ca.cnf") << "[ca]\ndefault_ca = here\n[here]\ndatabase = " << ca
                                  << "/db/index.txt\nserial = " << ca << "/db/serial\nnew_certs_dir = " << ca
                                  << "/db\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n";
    for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
             {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-subj", "/CN=old", "-keyout", dir_.file("old.key"), "-out", ca + "/old.csr"},
             {"/usr/bin/openssl", "ca", "-batch", "-config", ca + "/ca.cnf", "-selfsign", "-keyfile",
              dir_.file("old.key"), "-in", ca + "/old.csr", "-startdate", "20200101000000Z", "-enddate",
              "20200102000000Z", "-out", dir_.file("old.pem")}}) {
        const Outcome made = run(step);
        ASSERT_EQ(made.exitCode, 0) << made.err;
    }
    install(dir_.file("old.pem"), cert_, 0644);
    install(dir_.file("old.key"), key_, 0640);
    ASSERT_TRUE(serve());
    const std::string warning = "warning: the TLS certificate served expired on 2020-01-02 00:00:00 UTC";
    for (int i = 0; i < 200 && server_->stderrText().find(warning) == std::string::npos; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_NE(server_->stderrText().find(warning), std::string::npos) << server_->stderrText();
    const auto metric = [&] {
        const Outcome got = run({"/usr/bin/python3", "-c",
                                 "import ssl, sys, urllib.request\n"
                                 "context = ssl._create_unverified_context()\n"
                                 "sys.stdout.write(urllib.request.urlopen(sys.argv[1], context=context).read().decode())\n",
                                 "https://" + address_ + "/metrics"});
        EXPECT_EQ(got.exitCode, 0) << got.err;
        const std::string name = "\nmonserver_tls_certificate_expiry_seconds ";
        const std::size_t at = got.out.find(name);
        return at == std::string::npos ? std::string() : got.out.substr(at + name.size(), got.out.find('\n', at + 1) - at - name.size());
    };
    EXPECT_EQ(metric(), "1577923200");
    // A reload to a certificate in date: no warning, and the metric follows it.
    install(dir_.file("two.pem"), cert_, 0644);
    install(dir_.file("two.key"), key_, 0640);
    reload();
    std::string log = server_->stderrText();
    EXPECT_EQ(log.find(warning, log.rfind("reloading on SIGHUP")), std::string::npos) << log;
    const std::string end = metric();
    EXPECT_GT(end.empty() ? 0LL : std::stoll(end), static_cast<long long>(std::time(nullptr)));
    // And back to the old one: the reload says so again.
    install(dir_.file("old.pem"), cert_, 0644);
    install(dir_.file("old.key"), key_, 0640);
    reload();
    for (int i = 0; i < 200 && server_->stderrText().find(warning, server_->stderrText().rfind("reloading on SIGHUP")) ==
                                   std::string::npos;
         ++i)
        std::this_thread::sleep_for(10ms);
    log = server_->stderrText();
    EXPECT_NE(log.find(warning, log.rfind("reloading on SIGHUP")), std::string::npos) << log;
    EXPECT_EQ(metric(), "1577923200");
}

}  // namespace
}  // namespace e2e
