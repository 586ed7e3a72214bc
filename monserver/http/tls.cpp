/*
 * Loads a certificate chain with its private key, checks that the two belong together, and hands
 * them to GnuTLS handshakes through a callback. A reload passes through reading, parsing and
 * serving in that order, and the process-wide state changes only in the last step, so a failure
 * before it leaves the current pair in use. That state is one mutex-guarded record holding the
 * current pair and the ones it replaced, with the expiry time kept beside them as an atomic that
 * can be read without the lock.
 */
#include "monserver/http/tls.h"

#include <gnutls/x509.h>
#include <grp.h>

#include <array>
#include <atomic>
#include <ctime>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace monserver {

// Owns the GnuTLS handles for one chain and its key. Copying is deleted because two owners would
// release the same handles twice.
class TlsPair {
public:
    TlsPair() = default;
    TlsPair(const TlsPair &) = delete;
    TlsPair &operator=(const TlsPair &) = delete;
    ~TlsPair() {
        // Only the first `count` entries hold an imported certificate. `count` stays 0 until the
        // import has succeeded, so a pair dropped before that releases none.
        for (unsigned i = 0; i < count; ++i) gnutls_pcert_deinit(&certs[i]);
        if (key != nullptr) gnutls_privkey_deinit(key);
    }

    static constexpr unsigned kLongestChain = 16;
    std::array<gnutls_pcert_st, kLongestChain> certs{};
    unsigned count = 0;
    gnutls_privkey_t key = nullptr;
    std::int64_t notAfter = 0;  // the first certificate's end, in seconds since 1970; 0 if unknown
};

namespace {

constexpr off_t kLargestPem = 1024 * 1024;

std::string octal(mode_t mode) {
    // The mask leaves at most four octal digits, so eight bytes are enough: a regular file's
    // 0100640 becomes 0640 and prints as "0640".
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string groupName(gid_t gid) {
    const group *g = ::getgrgid(gid);
    // A group without an entry in the group database is shown by its number, so the message still
    // names it.
    return g != nullptr && g->gr_name != nullptr ? g->gr_name : std::to_string(gid);
}

// Whether this process runs in group `gid`.
bool inGroup(gid_t gid) {
    // The effective group is tested on its own because POSIX leaves open whether getgroups() lists
    // it.
    if (gid == ::getegid()) return true;
    // With size 0, getgroups() only returns how many groups there are, which sizes the vector for
    // the second call. If that second call fails, `got` is -1, the loop does not run and the
    // answer is false.
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return false;
    std::vector<gid_t> groups(static_cast<std::size_t>(n));
    const int got = ::getgroups(n, groups.data());
    for (int i = 0; i < got; ++i)
        if (groups[static_cast<std::size_t>(i)] == gid) return true;
    return false;
}

// Why a key with these owner and mode bits is unsafe to serve; empty when
// it is not. Nobody but its owner and the server's group may read it, and
// nobody but its owner may write it.
std::string unsafeKey(const std::string &path, const struct stat &st) {
    const std::string fix = "; make it root's and readable by the server's group alone: chown root:" +
                            groupName(::getegid()) + " " + path + " && chmod 640 " + path;
    const std::string mode = " (mode " + octal(st.st_mode) + ")";
    // The tests look at mode bits alone. 0644 stops here because 0644 & 007 is 4; 0660 passes this
    // test and stops at the group write bit; 0640 passes both and then depends on whether this
    // process is in the file's group.
    if ((st.st_mode & 007) != 0) return "the TLS key " + path + " may be read or written by others" + mode + fix;
    if ((st.st_mode & 020) != 0)
        return "the TLS key " + path + " may be written by its group " + groupName(st.st_gid) + mode + fix;
    if ((st.st_mode & 040) != 0 && !inGroup(st.st_gid))
        return "the TLS key " + path + " may be read by its group " + groupName(st.st_gid) +
               ", which this server is not in" + mode + fix;
    return {};
}

// Reads a small regular file through one descriptor, so that the checks and
// the read see the same file.
bool readPem(const std::string &path, const char *what, bool secret, std::string &text, std::string &error) {
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, since the file type is
    // checked only afterwards. O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        error = std::string("cannot open the TLS ") + what + " " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        error = std::string("the TLS ") + what + " " + path + " is not a regular file";
        // The assignment inside the condition also clears `error` when the key passes, and then
        // the size test still runs.
        ok = false;
    } else if (ok && secret && !(error = unsafeKey(path, st)).empty()) {
        ok = false;
    } else if (ok && st.st_size > kLargestPem) {
        error = std::string("the TLS ") + what + " " + path + " is larger than 1 MiB";
        ok = false;
    }
    if (ok) {
        // The size seen by fstat fixes how much is read; bytes appended later are ignored.
        text.assign(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A read of 0 bytes here means the file shrank after fstat. It counts as a failure, so
            // a truncated PEM is not passed on.
            if (n <= 0) {
                error = std::string("cannot read the TLS ") + what + " " + path;
                ok = false;
            } else {
                done += static_cast<std::size_t>(n);
            }
        }
    }
    ::close(fd);
    return ok;
}

// The result borrows the string's bytes, so the string must outlive it and stay unchanged. The
// const_cast is there because gnutls_datum_t has no const pointer.
gnutls_datum_t datum(const std::string &text) {
    return {reinterpret_cast<unsigned char *>(const_cast<char *>(text.data())), static_cast<unsigned>(text.size())};
}

// The SHA-256 key ID of a public key; empty when it has none.
std::string keyId(gnutls_pubkey_t key) {
    std::array<unsigned char, 64> id{};
    // `size` goes in as the room available and comes back as the length written, 32 for SHA-256.
    // The result is raw bytes, fit for comparing but not for printing.
    std::size_t size = id.size();
    if (gnutls_pubkey_get_key_id(key, GNUTLS_KEYID_USE_SHA256, id.data(), &size) < 0) return {};
    return std::string(reinterpret_cast<const char *>(id.data()), size);
}

// The pair handshakes present, and those it replaced, which a connection
// may still refer to.
struct Served {
    std::mutex mutex;
    std::atomic<std::int64_t> notAfter{0};  // of the pair served
    std::shared_ptr<const TlsPair> pair;
    std::vector<std::shared_ptr<const TlsPair>> replaced;
};

Served &served() {
    // Constructed on first use, which C++ makes safe between threads.
    static Served s;
    return s;
}

int presentPair(gnutls_session_t, const gnutls_datum_t *, int, const gnutls_pk_algorithm_t *, int,
                gnutls_pcert_st **certs, unsigned *count, gnutls_privkey_t *key) {
    Served &s = served();
    // The lock covers only the copying of the pointers. They stay valid after it is released
    // because serveTlsPair moves an old pair to `replaced` instead of freeing it.
    std::lock_guard lock(s.mutex);
    // A nonzero result makes the handshake fail, which is what happens before a pair has been
    // served.
    if (!s.pair) return -1;
    // GnuTLS only reads them; they stay until the process ends.
    auto &pair = const_cast<TlsPair &>(*s.pair);
    *certs = pair.certs.data();
    *count = pair.count;
    *key = pair.key;
    return 0;
}

}  // namespace

bool readTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &cert, std::string &key,
                  std::string &error) {
    // The key file is not opened when the certificate cannot be read. When the key fails, `cert`
    // has already been filled, so callers must go by the result.
    return readPem(certPath, "certificate", false, cert, error) && readPem(keyPath, "key", true, key, error);
}

std::shared_ptr<const TlsPair> parseTlsPair(const std::string &cert, const std::string &key, std::string &error) {
    auto pair = std::make_shared<TlsPair>();
    // In: the capacity of the array. Out: the number of certificates read, stored in the pair only
    // once the import has succeeded.
    unsigned count = TlsPair::kLongestChain;
    const gnutls_datum_t certText = datum(cert), keyText = datum(key);
    int rc = gnutls_pcert_list_import_x509_raw(pair->certs.data(), &count, &certText, GNUTLS_X509_FMT_PEM, 0);
    if (rc < 0 || count == 0) {
        error = std::string("the TLS certificate is not a PEM certificate chain of at most 16: ") +
                (rc < 0 ? gnutls_strerror(rc) : "none found");
        return nullptr;
    }
    pair->count = count;
    if ((rc = gnutls_privkey_init(&pair->key)) < 0 ||
        (rc = gnutls_privkey_import_x509_raw(pair->key, &keyText, GNUTLS_X509_FMT_PEM, nullptr, 0)) < 0) {
        error = std::string("the TLS key is not an unencrypted PEM private key: ") + gnutls_strerror(rc);
        return nullptr;
    }
    gnutls_pubkey_t ofKey = nullptr;
    std::string keysId;
    if (gnutls_pubkey_init(&ofKey) == 0) {
        // The public half is derived from the private key, so its ID can be compared with that of
        // the certificate's own public key.
        if (gnutls_pubkey_import_privkey(ofKey, pair->key, 0, 0) == 0) keysId = keyId(ofKey);
        gnutls_pubkey_deinit(ofKey);
    }
    // An empty ID must count as a mismatch; otherwise two IDs that could not be computed would
    // compare equal and the pair would pass.
    if (keysId.empty() || keysId != keyId(pair->certs[0].pubkey)) {
        error = "the TLS key is not the key of the certificate (the first one in its file)";
        return nullptr;
    }
    gnutls_x509_crt_t first = nullptr;
    if (gnutls_x509_crt_init(&first) == 0) {
        // A failure to read the end date does not reject the pair: `notAfter` stays 0, and
        // tlsExpiryWarning then gives no warning.
        if (gnutls_x509_crt_import(first, &pair->certs[0].cert, GNUTLS_X509_FMT_DER) == 0) {
            const time_t end = gnutls_x509_crt_get_expiration_time(first);
            if (end != static_cast<time_t>(-1)) pair->notAfter = end;
        }
        gnutls_x509_crt_deinit(first);
    }
    return pair;
}

void serveTlsPair(std::shared_ptr<const TlsPair> pair) {
    Served &s = served();
    std::lock_guard lock(s.mutex);
    if (s.pair) s.replaced.push_back(std::move(s.pair));
    // This has to come before the move on the next line, which empties `pair`. A null pair sets
    // the time to 0 and makes later handshakes fail.
    s.notAfter = pair ? pair->notAfter : 0;
    s.pair = std::move(pair);
}

std::int64_t tlsCertificateEnd() { return served().notAfter.load(); }

std::string tlsExpiryWarning() {
    const std::int64_t end = tlsCertificateEnd();
    // The second named by notAfter already counts as expired: with an end of 1000, a clock at 999
    // gives no warning and one at 1000 does.
    if (end == 0 || end > static_cast<std::int64_t>(std::time(nullptr))) return {};
    const time_t at = static_cast<time_t>(end);
    std::tm utc{};
    char when[32] = "";
    if (gmtime_r(&at, &utc) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return std::string("warning: the TLS certificate served expired on ") + when +
           "; clients that check it refuse every connection: replace it and reload (SIGHUP)";
}

bool reloadTlsFiles(const std::string &certPath, const std::string &keyPath, std::string &error) {
    std::string cert, key;
    if (!readTlsFiles(certPath, keyPath, cert, key, error)) return false;
    auto pair = parseTlsPair(cert, key, error);
    if (!pair) return false;
    // The first step that touches shared state; everything before it worked on local values.
    serveTlsPair(std::move(pair));
    return true;
}

// The callback looks up the current pair at each call, so it is installed once and needs no change
// after a reload.
gnutls_certificate_retrieve_function2 *tlsCertificateCallback() { return presentPair; }

}  // namespace monserver
