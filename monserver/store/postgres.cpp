// The store in a PostgreSQL database, through libpq.
//
//   evntserver(id integer PRIMARY KEY CHECK (id BETWEEN 0 AND 999),
//              srvrname, srvrtype, text, hostname, port, dfltsrvr bytea)
//     at most one row with dfltsrvr 'Y': a partial unique index
//   users(name bytea PRIMARY KEY, may_view, may_edit integer 0|1, token_hash bytea)
//   audit(seq bigserial PRIMARY KEY, time text, "user" bytea, command text,
//         id integer, before bytea, after bytea)
//   tokens(hash bytea PRIMARY KEY, name bytea, made, used, expires, ends text)
//   monserver_state(one row: schema_version, generation)
//
// tokens holds each access token's hash (never the token) and its times,
// as the SQLite file's TOKENS does; version 2 kept one token a user in
// users.token_hash, which version 3 leaves null.
//
// Values are bytea so that every value reads back byte for byte, as an
// SQLite file holds it (a NUL, bytes that are not UTF-8). Writers take one
// advisory lock of the database for their transaction, so that the changes
// of every server on it run one at a time, as on one SQLite file; each
// bumps the generation that the servers' table copies are checked against.
#include "monserver/store/postgres.h"

#include "monserver/store/libpq.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace monserver::store::postgres {
namespace {

// The client library; open() has loaded it before any connection exists.
const libpq::Api &pq() {
    std::string unused;
    return *libpq::api(unused);
}

// The advisory lock that the writers of one database take.
constexpr long long kWriterLock = 0x6d6f6e73657276LL;

constexpr const char *kSchema = R"sql(
CREATE TABLE evntserver (
  id       integer PRIMARY KEY CHECK (id BETWEEN 0 AND 999),
  srvrname bytea,
  srvrtype bytea,
  text     bytea,
  hostname bytea,
  port     bytea,
  dfltsrvr bytea
);
CREATE UNIQUE INDEX evntserver_one_default ON evntserver ((true)) WHERE dfltsrvr = 'Y'::bytea;
CREATE TABLE users (
  name       bytea PRIMARY KEY,
  may_view   integer NOT NULL DEFAULT 0 CHECK (may_view IN (0, 1)),
  token_hash bytea,
  may_edit   integer NOT NULL DEFAULT 0 CHECK (may_edit IN (0, 1))
);
CREATE TABLE audit (
  seq     bigserial PRIMARY KEY,
  time    text NOT NULL,
  "user"  bytea NOT NULL,
  command text NOT NULL,
  id      integer NOT NULL,
  before  bytea,
  after   bytea
);
CREATE INDEX audit_by_id ON audit (id, seq);
CREATE TABLE monserver_state (
  one            boolean PRIMARY KEY DEFAULT true CHECK (one),
  schema_version integer NOT NULL,
  generation     bigint NOT NULL
);
INSERT INTO monserver_state (schema_version, generation) VALUES (2, 1);
)sql";

// What version 3 added, for a new database and an upgrade alike: the tokens
// in a table of their own, those of the users moved there.
constexpr const char *kTokens = R"sql(
CREATE TABLE IF NOT EXISTS tokens (
  hash    bytea PRIMARY KEY,
  name    bytea NOT NULL,
  made    text,
  used    text,
  expires text,
  ends    text
);
CREATE INDEX IF NOT EXISTS tokens_by_name ON tokens (name);
INSERT INTO tokens (hash, name) SELECT token_hash, name FROM users WHERE token_hash IS NOT NULL
  ON CONFLICT DO NOTHING;
UPDATE users SET token_hash = NULL WHERE token_hash IS NOT NULL;
UPDATE monserver_state SET schema_version = 3 WHERE schema_version < 3;
)sql";

// One destination's audit rows, as its history and a revert read them.
constexpr const char *kAuditById = "CREATE INDEX IF NOT EXISTS audit_by_id ON audit (id, seq)";
// An audit row as AuditRow holds it, before its WHERE. Its last column
// is named seq too: ORDER BY audit.seq orders by the number, not the text.
constexpr const char *kAuditRow =
    "SELECT time, \"user\", command, CASE WHEN id < 0 THEN '-' ELSE id::text END, "
    "coalesce(before, '\\x2d'::bytea), coalesce(after, '\\x2d'::bytea), seq::text FROM audit";

// The time now as the audit rows hold it: 2026-12-30T10:15:00.000Z.
#define MONSERVER_PG_NOW "to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')"
constexpr const char *kNow = MONSERVER_PG_NOW;

// Each token of tokens t with its state (0 works, 1 expired, 2 its overlap
// is over; the sooner end counts when both have passed) and since when.
constexpr const char *kTokenStates =
    "SELECT t.*, s.state, CASE s.state WHEN 2 THEN t.ends WHEN 1 THEN t.expires ELSE '' END AS since "
    "FROM tokens t, LATERAL (SELECT CASE "
    "WHEN t.ends IS NOT NULL AND t.ends COLLATE \"C\" <= n.now AND (t.expires IS NULL OR t.ends COLLATE \"C\" <= t.expires) "
    "THEN 2 WHEN t.expires IS NOT NULL AND t.expires COLLATE \"C\" <= n.now THEN 1 ELSE 0 END AS state "
    "FROM (SELECT " MONSERVER_PG_NOW " AS now) n) s";

struct ClearResult {
    void operator()(PGresult *r) const { pq().PQclear(r); }
};
using Result = std::unique_ptr<PGresult, ClearResult>;
struct FinishConn {
    void operator()(PGconn *c) const { pq().PQfinish(c); }
};
using Conn = std::unique_ptr<PGconn, FinishConn>;

// What SQLSTATE `state` means to a client.
db::Fault faultOf(const char *state) {
    const std::string_view s = state ? state : "";
    if (s == "55P03" || s == "57014") return db::kBusy;                // lock_timeout, statement_timeout
    if (s == "40001" || s == "40P01" || s == "23505") return db::kConflict;  // another change got there first
    if (s.substr(0, 2) == "23") return db::kInvalid;
    if (s == "42P01" || s == "42703") return db::kSchema;
    if (s == "XX001" || s == "XX002") return db::kCorrupt;
    if (s.substr(0, 2) == "08" || s.substr(0, 2) == "53" || s.substr(0, 3) == "57P" || s == "25006" ||
        s.empty())
        return db::kUnavailable;
    return db::kError;
}

std::string trimmed(const char *message) {
    std::string out = message ? message : "";
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// The values of one statement: texts, or bytes sent as bytea.
class Params {
public:
    Params &text(std::string value) { return add(std::move(value), false); }
    Params &integer(long long value) { return text(std::to_string(value)); }
    Params &bytes(std::string_view value) { return add(std::string(value), true); }
    Params &maybeBytes(const std::optional<std::string> &value) {
        if (!value) return null();
        return bytes(std::string_view(*value));
    }
    Params &null() {
        values_.emplace_back();
        binary_.push_back(0);
        return *this;
    }
    Params &optionalInteger(std::optional<bool> value) { return value ? integer(*value ? 1 : 0) : null(); }

    int count() const { return static_cast<int>(values_.size()); }
    void fill(std::vector<const char *> &values, std::vector<int> &lengths) const {
        for (const auto &v : values_) {
            values.push_back(v ? v->data() : nullptr);
            lengths.push_back(v ? static_cast<int>(v->size()) : 0);
        }
    }
    const int *formats() const { return binary_.data(); }

private:
    Params &add(std::string value, bool binary) {
        values_.emplace_back(std::move(value));
        binary_.push_back(binary ? 1 : 0);
        return *this;
    }
    std::vector<std::optional<std::string>> values_;
    std::vector<int> binary_;
};

// A field of a binary result.
std::string_view field(const PGresult *r, int row, int column) {
    return {pq().PQgetvalue(r, row, column), static_cast<std::size_t>(pq().PQgetlength(r, row, column))};
}
bool isNull(const PGresult *r, int row, int column) { return pq().PQgetisnull(r, row, column) != 0; }
// An integer of a binary result: int2, int4 or int8 in network order.
std::int64_t integer(const PGresult *r, int row, int column) {
    const auto *p = reinterpret_cast<const unsigned char *>(pq().PQgetvalue(r, row, column));
    const int size = pq().PQgetlength(r, row, column);
    std::uint64_t v = 0;
    for (int i = 0; i < size; ++i) v = (v << 8) | p[i];
    if (size == 2) return static_cast<std::int16_t>(v);
    if (size == 4) return static_cast<std::int32_t>(v);
    return static_cast<std::int64_t>(v);
}
std::optional<std::string> optionalText(const PGresult *r, int row, int column) {
    if (isNull(r, row, column)) return std::nullopt;
    return std::string(field(r, row, column));
}

// `text` as SQLite converts a text compared with an integer column: a
// decimal number, spaces around it allowed, that is an integer; nullopt
// for anything else (hexadecimal, trailing letters, a fraction).
}  // namespace

std::optional<std::int64_t> integerOf(std::string_view text) {
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    std::size_t i = 0;
    auto digits = [&] {
        const std::size_t from = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        return i - from;
    };
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t whole = digits(), fraction = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        fraction = digits();
    }
    if (whole + fraction == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        if (digits() == 0) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    const double value = std::strtod(std::string(text).c_str(), nullptr);
    // The IDs are 0 to 999: anything far outside holds for no row.
    if (!std::isfinite(value) || value != std::floor(value) || std::fabs(value) > 1e15) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

namespace {

// `text` as a JSON string, escaped as SQLite's json_object escapes it.
void appendJson(std::string &out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
        } else {
            out += ch;
        }
    }
    out += '"';
}

// A token in users: a database of version 2 keeps one a user there, and
// an older version's add-user puts one there in a database of this one.
constexpr const char *kOlderToken =
    "SELECT name, may_view, token_hash, 0, ''::text FROM users WHERE token_hash IS NOT NULL";

class PostgresConnection final : public Connection {
public:
    explicit PostgresConnection(Conn conn) : conn_(std::move(conn)) {}

    void begin(bool write) override {
        const std::string wait = "SET LOCAL lock_timeout = " + std::to_string(waitMs_);
        try {
            if (write)
                exec("BEGIN ISOLATION LEVEL READ COMMITTED; " + wait + "; SELECT pg_advisory_xact_lock(" +
                     std::to_string(kWriterLock) + ")");
            else
                exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; " + wait);
        } catch (const Failure &) {
            rollback();
            throw;
        }
        open_ = true;
        write_ = write;
        changed_ = false;
    }
    void commit() override {
        try {
            if (write_ && changed_) exec("UPDATE monserver_state SET generation = generation + 1");
            open_ = false;
            exec("COMMIT");
        } catch (const Failure &) {
            rollback();
            throw;
        }
    }
    void rollback() noexcept override {
        if (!open_ && pq().PQtransactionStatus(conn_.get()) == PQTRANS_IDLE) return;
        open_ = false;
        pq().PQclear(pq().PQexec(conn_.get(), "ROLLBACK"));
    }
    void setWait(int milliseconds) override { waitMs_ = milliseconds < 1 ? 1 : milliseconds; }
    // A connection whose server went away (a restart, a failover) is found
    // out here, by reading what is waiting on it, not by a failed request.
    bool current() override {
        if (pq().PQstatus(conn_.get()) != CONNECTION_OK) return false;
        pq().PQconsumeInput(conn_.get());
        return pq().PQstatus(conn_.get()) == CONNECTION_OK;
    }

    db::Fault checkSchema(std::string &error) override {
        struct Column {
            const char *table, *name, *type;
        };
        static constexpr Column expected[] = {
            {"evntserver", "id", "integer"},  {"evntserver", "srvrname", "bytea"},
            {"evntserver", "srvrtype", "bytea"}, {"evntserver", "text", "bytea"},
            {"evntserver", "hostname", "bytea"}, {"evntserver", "port", "bytea"},
            {"evntserver", "dfltsrvr", "bytea"}, {"users", "name", "bytea"},
            {"users", "may_view", "integer"},  {"users", "token_hash", "bytea"},
            {"users", "may_edit", "integer"},
        };
        try {
            Result r = query(
                "SELECT table_name::text, column_name::text, data_type::text FROM information_schema.columns "
                "WHERE table_schema = current_schema() AND table_name IN ('evntserver', 'users')",
                Params(), false);
            for (const char *table : {"evntserver", "users"}) {
                bool found = false;
                for (int i = 0; i < pq().PQntuples(r.get()); ++i) found = found || field(r.get(), i, 0) == table;
                if (!found) {
                    error = std::string("no ") + (table[0] == 'e' ? "EVNTSERVER" : "USERS") + " table";
                    return db::kSchema;
                }
            }
            for (const auto &column : expected) {
                std::optional<std::string_view> type;
                for (int i = 0; i < pq().PQntuples(r.get()); ++i)
                    if (field(r.get(), i, 0) == column.table && field(r.get(), i, 1) == column.name)
                        type = field(r.get(), i, 2);
                if (!type) {
                    error = std::string("table ") + column.table + " has no column " + column.name;
                    return db::kSchema;
                }
                if (*type != column.type) {
                    error = std::string("column ") + column.table + "." + column.name + " is declared '" +
                            std::string(*type) + "', not " + column.type;
                    return db::kSchema;
                }
            }
        } catch (const Failure &f) {
            error = f.message;
            return f.fault;
        }
        return db::kOk;
    }
    bool hasEditRight() override { return true; }
    void integrity(std::vector<std::string> &findings, bool) override {
        // The engine keeps its own pages whole; what is checked here is
        // that the one-default constraint is still in place.
        Result r = query("SELECT 1 FROM pg_indexes WHERE schemaname = current_schema() AND "
                         "indexname = 'evntserver_one_default'",
                         Params(), false);
        if (pq().PQntuples(r.get()) == 0) findings.emplace_back("the index evntserver_one_default is missing");
    }

    std::int64_t changeCounter() override {
        Result r = query("SELECT generation FROM monserver_state", Params());
        return pq().PQntuples(r.get()) > 0 ? integer(r.get(), 0, 0) : 0;
    }
    std::string definition() override { return "postgresql evntserver 2"; }
    void rows(const Columns &columns, const std::vector<std::int64_t> &ids,
              const std::function<void(const TableRow &)> &each) override {
        Params p;
        std::string text = "SELECT id, srvrname, srvrtype, text, hostname, port, dfltsrvr FROM evntserver";
        if (!ids.empty()) {
            std::string list = "{";
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (i) list += ',';
                list += std::to_string(ids[i]);
            }
            p.text(list + "}");
            text += " WHERE id = ANY($1::int8[])";
        }
        text += " ORDER BY id";
        Result r = query(text, p);
        TableRow row;
        for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
            row.id = integer(r.get(), i, 0);
            for (std::size_t c = 1; c < sql::kColumns.size(); ++c) {
                const int column = static_cast<int>(c);
                row.text[c].reset();
                if (columns[c] && !isNull(r.get(), i, column)) row.text[c] = field(r.get(), i, column);
            }
            each(row);
        }
    }
    void ids(const std::function<void(std::string_view)> &each) override {
        Result r = query("SELECT id FROM evntserver ORDER BY id", Params());
        std::array<char, 24> digits{};
        for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
            const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), integer(r.get(), i, 0)).ptr;
            each(std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
        }
    }
    std::optional<std::int64_t> idOf(const std::string &text) override {
        const auto number = integerOf(text);
        if (!number) return std::nullopt;
        Result r = query("SELECT id FROM evntserver WHERE id = $1::int8", Params().integer(*number));
        if (pq().PQntuples(r.get()) == 0) return std::nullopt;
        return integer(r.get(), 0, 0);
    }

    Rights rights(std::string_view user) override {
        Result r = query("SELECT may_view, may_edit FROM users WHERE name = $1", Params().bytes(user));
        Rights out;
        if (pq().PQntuples(r.get()) == 0) return out;
        out.view = integer(r.get(), 0, 0) != 0;
        out.edit = out.view && integer(r.get(), 0, 1) != 0;
        return out;
    }
    void tokens(const std::function<void(const TokenCheck &)> &each) override {
        Result r = hasTokens()
                       ? query(std::string("SELECT x.name, u.may_view, x.hash, x.state, x.since FROM (") + kTokenStates +
                                   ") x JOIN users u ON u.name = x.name UNION ALL " + kOlderToken,
                               Params())
                       : query(kOlderToken, Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i) {
            TokenCheck token;
            token.user = field(r.get(), i, 0);
            token.view = integer(r.get(), i, 1) != 0;
            token.hash = field(r.get(), i, 2);
            token.state = static_cast<TokenCheck::State>(integer(r.get(), i, 3));
            token.since = field(r.get(), i, 4);
            each(token);
        }
    }
    void users(const std::function<void(const User &)> &each) override {
        Result r = query("SELECT name, may_view, may_edit FROM users ORDER BY name", Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i)
            each({std::string(field(r.get(), i, 0)), integer(r.get(), i, 1) != 0, integer(r.get(), i, 2) != 0});
    }
    std::optional<std::string> userRecord(const std::string &name) override {
        Result r = query(hasTokens() ? "SELECT may_view, may_edit, token_hash IS NOT NULL OR EXISTS "
                                       "(SELECT 1 FROM tokens t WHERE t.name = users.name) FROM users WHERE name = $1"
                                     : "SELECT may_view, may_edit, token_hash IS NOT NULL FROM users WHERE name = $1",
                         Params().bytes(name));
        if (pq().PQntuples(r.get()) == 0) return std::nullopt;
        std::string out = "{\"NAME\":";
        appendJson(out, name);
        out += ",\"MAY_VIEW\":" + std::to_string(integer(r.get(), 0, 0));
        out += ",\"MAY_EDIT\":" + std::to_string(integer(r.get(), 0, 1));
        out += ",\"TOKEN\":" + std::string(field(r.get(), 0, 2) == std::string_view("\1", 1) ? "1" : "0") + "}";
        return out;
    }
    void putUser(const std::string &name, std::optional<bool> view, std::optional<bool> edit) override {
        Params p;
        p.bytes(name).optionalInteger(view).optionalInteger(edit);
        query("INSERT INTO users (name, may_view, may_edit) "
              "VALUES ($1, coalesce($2::int, 0), coalesce($3::int, 0)) "
              "ON CONFLICT (name) DO UPDATE SET may_view = coalesce($2::int, users.may_view), "
              "may_edit = coalesce($3::int, users.may_edit)",
              p);
        changed_ = true;
    }
    void removeUser(const std::string &name) override {
        query("DELETE FROM users WHERE name = $1", Params().bytes(name));
        if (hasTokens()) query("DELETE FROM tokens WHERE name = $1", Params().bytes(name));
        changed_ = true;
    }

    // --- tokens ---
    std::string later(std::int64_t seconds) override {
        Result r = query("SELECT to_char((clock_timestamp() + make_interval(secs => $1::float8)) AT TIME ZONE 'UTC', "
                         "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')",
                         Params().integer(seconds), false);
        return std::string(field(r.get(), 0, 0));
    }
    void addToken(const std::string &name, const TokenHash &hash, const std::optional<std::string> &expires) override {
        Params p;
        p.bytes(std::string_view(reinterpret_cast<const char *>(hash.data()), hash.size())).bytes(name);
        if (expires) p.text(*expires); else p.null();
        query(std::string("INSERT INTO tokens (hash, name, made, expires) VALUES ($1, $2, ") + kNow + ", $3)", p);
        changed_ = true;
    }
    int endTokens(const std::string &name, const std::optional<std::string> &at) override {
        // A token an older version kept in users ends as the others do.
        query("INSERT INTO tokens (hash, name) SELECT token_hash, name FROM users WHERE name = $1 AND "
              "token_hash IS NOT NULL ON CONFLICT DO NOTHING",
              Params().bytes(name));
        query("UPDATE users SET token_hash = NULL WHERE name = $1 AND token_hash IS NOT NULL", Params().bytes(name));
        Result r = query(std::string("SELECT count(*)::int4 FROM (") + kTokenStates + ") x WHERE x.name = $1 AND x.state = 0",
                         Params().bytes(name));
        const int working = static_cast<int>(integer(r.get(), 0, 0));
        if (!at) {
            query("DELETE FROM tokens WHERE name = $1", Params().bytes(name));
        } else {
            query(std::string("DELETE FROM tokens WHERE hash IN (SELECT x.hash FROM (") + kTokenStates +
                      ") x WHERE x.name = $1 AND x.state <> 0)",
                  Params().bytes(name));
            query("UPDATE tokens SET ends = $2 WHERE name = $1 AND (ends IS NULL OR ends COLLATE \"C\" > $2)",
                  Params().bytes(name).text(*at));
        }
        changed_ = true;
        return working;
    }
    void tokenInfo(const std::function<void(const TokenInfo &)> &each) override {
        const std::string older =
            "SELECT name, NULL::text AS made, NULL::text AS used, NULL::text AS expires, NULL::text AS ends, 0 AS state "
            "FROM users WHERE token_hash IS NOT NULL";
        const std::string rows =
            hasTokens() ? std::string("SELECT x.name, x.made, x.used, x.expires, x.ends, x.state FROM (") + kTokenStates +
                              ") x JOIN users u ON u.name = x.name UNION ALL " + older
                        : older;
        Result r = query("SELECT * FROM (" + rows +
                             ") y ORDER BY y.name, y.ends IS NOT NULL, y.ends COLLATE \"C\" DESC, y.made COLLATE \"C\" DESC",
                         Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i)
            each({std::string(field(r.get(), i, 0)), optionalText(r.get(), i, 1), optionalText(r.get(), i, 2),
                  optionalText(r.get(), i, 3), optionalText(r.get(), i, 4),
                  static_cast<TokenCheck::State>(integer(r.get(), i, 5))});
    }
    // One statement of its own, outside the writers' lock; it changes no
    // table a copy is made of.
    void touchToken(std::string_view hash) override {
        if (!hasTokens()) return;
        // A row another transaction holds is not waited for.
        exec("SET lock_timeout = 50");
        query(std::string("UPDATE tokens SET used = ") + kNow + " WHERE hash = $1", Params().bytes(hash));
    }
    void storedTokens(const std::function<void(const StoredToken &)> &each) override {
        if (!hasTokens()) return;
        Result r = query("SELECT hash, name, made, used, expires, ends FROM tokens ORDER BY name, hash", Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i)
            each({std::string(field(r.get(), i, 0)), std::string(field(r.get(), i, 1)), optionalText(r.get(), i, 2),
                  optionalText(r.get(), i, 3), optionalText(r.get(), i, 4), optionalText(r.get(), i, 5)});
    }
    void restoreToken(const StoredToken &token) override {
        Params p;
        p.bytes(token.hash).bytes(token.user);
        for (const auto *time : {&token.made, &token.used, &token.expires, &token.ends})
            if (*time) p.text(**time); else p.null();
        query("INSERT INTO tokens (hash, name, made, used, expires, ends) VALUES ($1, $2, $3, $4, $5, $6)", p);
        changed_ = true;
    }

    std::optional<std::string> record(int id) override {
        const auto values = destination(id);
        if (!values) return std::nullopt;
        std::string out = "{";
        for (std::size_t c = 1; c < sql::kColumns.size(); ++c) {
            out += c > 1 ? ",\"" : "\"";
            out.append(sql::kColumns[c]).append("\":");
            if ((*values)[c])
                appendJson(out, *(*values)[c]);
            else
                out += "null";
        }
        return out + "}";
    }
    std::optional<Record> destination(int id) override {
        Result r = query("SELECT srvrname, srvrtype, text, hostname, port, dfltsrvr FROM evntserver WHERE id = $1",
                         Params().integer(id));
        if (pq().PQntuples(r.get()) == 0) return std::nullopt;
        Record out;
        for (std::size_t c = 1; c < out.size(); ++c) out[c] = optionalText(r.get(), 0, static_cast<int>(c) - 1);
        return out;
    }
    void insert(int id, const Record &values) override {
        Params p;
        p.integer(id);
        for (std::size_t c = 1; c < values.size(); ++c) p.maybeBytes(values[c]);
        query("INSERT INTO evntserver (id, srvrname, srvrtype, text, hostname, port, dfltsrvr) "
              "VALUES ($1, $2, $3, $4, $5, $6, $7)",
              p);
        changed_ = true;
    }
    void update(int id, const Columns &set, const Record &values) override {
        Params p;
        p.integer(id);
        std::string text = "UPDATE evntserver SET ";
        bool any = false;
        for (std::size_t c = 1; c < values.size(); ++c) {
            if (!set[c]) continue;
            p.maybeBytes(values[c]);
            std::string name(sql::kColumns[c]);
            for (char &ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            text += (any ? ", " : "") + name + " = $" + std::to_string(p.count());
            any = true;
        }
        if (!any) return;
        query(text + " WHERE id = $1", p);
        changed_ = true;
    }
    void remove(int id) override {
        query("DELETE FROM evntserver WHERE id = $1", Params().integer(id));
        changed_ = true;
    }
    std::vector<int> otherDefaults(int id) override {
        Result r = query("SELECT id FROM evntserver WHERE dfltsrvr = 'Y'::bytea AND id <> $1 ORDER BY id",
                         Params().integer(id));
        std::vector<int> out;
        for (int i = 0; i < pq().PQntuples(r.get()); ++i) out.push_back(static_cast<int>(integer(r.get(), i, 0)));
        return out;
    }
    void clearDefault(int id) override {
        query("UPDATE evntserver SET dfltsrvr = 'N'::bytea WHERE id = $1", Params().integer(id));
        changed_ = true;
    }
    void audit(std::string_view user, std::string_view command, int id, const std::optional<std::string> &before,
               const std::optional<std::string> &after) override {
        query(std::string("INSERT INTO audit (time, \"user\", command, id, before, after) VALUES (") + kNow +
                  ", $1, $2, $3, $4, $5)",
              Params().bytes(user).text(std::string(command)).integer(id).maybeBytes(before).maybeBytes(after));
        changed_ = true;
    }

    std::optional<std::string> normalTime(const std::string &since) override {
        try {
            exec("SET TIME ZONE 'UTC'");
            Result r = query("SELECT to_char($1::timestamptz AT TIME ZONE 'UTC', "
                             "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')",
                             Params().text(since), false);
            return std::string(field(r.get(), 0, 0));
        } catch (const Failure &f) {
            if (f.fault == db::kUnavailable || f.fault == db::kBusy) throw;
            return std::nullopt;
        }
    }
    bool auditRows(const std::string &from, const std::function<void(const AuditRow &)> &each) override {
        readAudit(
            query(std::string(kAuditRow) + " WHERE time COLLATE \"C\" >= $1 ORDER BY audit.seq", Params().text(from)),
            each);
        return true;
    }

    // One destination's rows through audit_by_id, one change's by its key.
    bool auditRowsOf(std::int64_t id, std::int64_t first, const std::string &from,
                     const std::function<void(const AuditRow &)> &each) override {
        readAudit(query(std::string(kAuditRow) +
                            " WHERE id = $1 AND seq >= $2 AND time COLLATE \"C\" >= $3 ORDER BY audit.seq",
                        Params().integer(id).integer(first).text(from)),
                  each);
        return true;
    }
    bool auditChange(std::int64_t seq, const std::function<void(const AuditRow &)> &each) override {
        return readAudit(query(std::string(kAuditRow) + " WHERE seq = $1", Params().integer(seq)), each) > 0;
    }
    std::int64_t lastChangeAfter(std::int64_t id, std::int64_t seq) override {
        Result r = query("SELECT coalesce(max(seq), 0) FROM audit WHERE id = $1 AND seq > $2",
                         Params().integer(id).integer(seq));
        return integer(r.get(), 0, 0);
    }

    // Adds audit_by_id to a database made before it, under the writers'
    // lock; nothing else changes.
    void indexAudit() {
        Result r = query("SELECT to_regclass('audit_by_id') IS NULL", Params(), false);
        if (field(r.get(), 0, 0) != "t") return;
        begin(true);
        try {
            exec(kAuditById);
            commit();
        } catch (const Failure &) {
            rollback();
            throw;
        }
    }

    std::int64_t pruneAudit(const std::string &before) override {
        Result r = query("DELETE FROM audit WHERE time COLLATE \"C\" < $1", Params().text(before));
        changed_ = true;
        const char *count = pq().PQcmdTuples(r.get());
        return count != nullptr && *count != '\0' ? std::strtoll(count, nullptr, 10) : 0;
    }

    void storedUsers(const std::function<void(const StoredUser &)> &each) override {
        Result r = query("SELECT name, may_view, may_edit, token_hash FROM users ORDER BY name", Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i)
            each({std::string(field(r.get(), i, 0)), integer(r.get(), i, 1) != 0, integer(r.get(), i, 2) != 0,
                  optionalText(r.get(), i, 3)});
    }
    void storedAudit(const std::function<void(const StoredAudit &)> &each) override {
        Result r = query("SELECT time, \"user\", command, id, before, after FROM audit ORDER BY seq", Params());
        for (int i = 0; i < pq().PQntuples(r.get()); ++i)
            each({std::string(field(r.get(), i, 0)), std::string(field(r.get(), i, 1)),
                  std::string(field(r.get(), i, 2)), integer(r.get(), i, 3), optionalText(r.get(), i, 4),
                  optionalText(r.get(), i, 5)});
    }
    // A token kept in users by an older schema moves to tokens.
    void restoreUser(const StoredUser &user) override {
        query("INSERT INTO users (name, may_view, may_edit) VALUES ($1, $2, $3)",
              Params().bytes(user.name).integer(user.view).integer(user.edit));
        if (user.tokenHash) restoreToken({*user.tokenHash, user.name, {}, {}, {}, {}});
        changed_ = true;
    }
    void restoreAudit(const StoredAudit &row) override {
        query("INSERT INTO audit (time, \"user\", command, id, before, after) VALUES ($1, $2, $3, $4, $5, $6)",
              Params().text(row.time).bytes(row.user).text(row.command).integer(row.id).maybeBytes(row.before)
                  .maybeBytes(row.after));
        changed_ = true;
    }
    // The rows of a query over kAuditRow's columns, to `each`; how many.
    static std::size_t readAudit(const Result &r, const std::function<void(const AuditRow &)> &each) {
        const int rows = pq().PQntuples(r.get());
        for (int i = 0; i < rows; ++i)
            each({field(r.get(), i, 0), field(r.get(), i, 1), field(r.get(), i, 2), field(r.get(), i, 3),
                  field(r.get(), i, 4), field(r.get(), i, 5), field(r.get(), i, 6)});
        return static_cast<std::size_t>(rows);
    }

    // Whether the event-server tables hold nothing at all.
    bool empty() {
        Result r = query("SELECT (SELECT count(*) FROM evntserver) + (SELECT count(*) FROM users) + "
                         "(SELECT count(*) FROM audit)",
                         Params());
        return integer(r.get(), 0, 0) == 0;
    }

    // Once the tokens have a table, it stays.
    bool hasTokens() {
        if (!tokenTable_) {
            Result r = query("SELECT to_regclass('tokens') IS NOT NULL", Params(), false);
            tokenTable_ = std::string_view(pq().PQgetvalue(r.get(), 0, 0)) == "t";
        }
        return tokenTable_;
    }

    // Runs statements that return no rows.
    void exec(const std::string &text) {
        Result r(pq().PQexec(conn_.get(), text.c_str()));
        const auto status = pq().PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(r.get());
    }

    // The table copy of all rows, users and audit of another store, for copy().
    PGconn *handle() const { return conn_.get(); }

private:
    [[noreturn]] void fail(const PGresult *r) const {
        const char *state = r ? pq().PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
        const char *primary = r ? pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        db::Fault fault = pq().PQstatus(conn_.get()) == CONNECTION_OK ? faultOf(state) : db::kUnavailable;
        if (fault == db::kConflict && state && std::string_view(state) == "23505")
            primary = "another change got there first (two defaults, or the same ID)";
        throw Failure{fault, trimmed(primary ? primary : pq().PQerrorMessage(conn_.get()))};
    }
    Result query(const std::string &text, const Params &params, bool binary = true) {
        std::vector<const char *> values;
        std::vector<int> lengths;
        params.fill(values, lengths);
        Result r(pq().PQexecParams(conn_.get(), text.c_str(), params.count(), nullptr, values.data(), lengths.data(),
                              params.formats(), binary ? 1 : 0));
        const auto status = pq().PQresultStatus(r.get());
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) fail(r.get());
        return r;
    }

    Conn conn_;
    int waitMs_ = 2000;
    bool open_ = false, write_ = false, changed_ = false;
    bool tokenTable_ = false;
};

Conn open(const std::string &location, int waitMs, Failure &failure) {
    // The location's own words come last and win; a connection that cannot
    // be made in a few seconds is a database that is away.
    const std::string timeout = std::to_string(std::max(2, (waitMs + 999) / 1000));
    const char *keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
    const char *values[] = {timeout.c_str(), "monserver", location.c_str(), nullptr};
    if (std::string error; libpq::api(error) == nullptr) {
        failure = {db::kUnavailable, error};
        return nullptr;
    }
    Conn conn(pq().PQconnectdbParams(keys, values, 1));
    if (!conn || pq().PQstatus(conn.get()) != CONNECTION_OK) {
        failure = {db::kUnavailable, conn ? trimmed(pq().PQerrorMessage(conn.get())) : "out of memory"};
        return nullptr;
    }
    // Notices (a table that exists already, and the like) are not the
    // operator's to read on standard error.
    pq().PQsetNoticeProcessor(conn.get(), [](void *, const char *) {}, nullptr);
    return conn;
}

}  // namespace

std::unique_ptr<Connection> connect(const std::string &location, Use use, int waitMs, Failure &failure) {
    Conn conn = open(location, waitMs, failure);
    if (!conn) return nullptr;
    auto out = std::make_unique<PostgresConnection>(std::move(conn));
    out->setWait(waitMs);
    if (use == Use::Editor) {
        // Without the index the lookups scan the audit: slower, not wrong,
        // so a database that is not indexed now is served all the same.
        try {
            out->indexAudit();
        } catch (const Failure &) {
        }
    }
    return out;
}

std::unique_ptr<Connection> create(const std::string &location, std::string &error, bool acceptEmpty) {
    Failure failure;
    Conn conn = open(location, db::kBusyTimeoutMs, failure);
    const std::string name = displayName(location);
    if (!conn) {
        error = "cannot open " + name + ": " + failure.message;
        return nullptr;
    }
    auto out = std::make_unique<PostgresConnection>(std::move(conn));
    try {
        out->begin(true);
        Result r(pq().PQexec(out->handle(), "SELECT to_regclass('evntserver') IS NOT NULL"));
        if (pq().PQresultStatus(r.get()) == PGRES_TUPLES_OK && std::string_view(pq().PQgetvalue(r.get(), 0, 0)) == "t") {
            std::string problem;
            if (acceptEmpty && out->checkSchema(problem) == db::kOk && out->empty()) return out;
            error = name + " already holds an event-server table; " +
                    (acceptEmpty ? "a copy goes only into an empty one" : "init never overwrites a database");
            return nullptr;
        }
        out->exec(kSchema);
        out->exec(kTokens);
    } catch (const Failure &f) {
        error = "cannot initialise " + name + ": " + f.message;
        return nullptr;
    }
    return out;
}

bool upgrade(const std::string &location, Failure &failure) {
    auto conn = postgres::connect(location, Use::Admin, db::kBusyTimeoutMs, failure);
    if (!conn) return false;
    auto &pg = static_cast<PostgresConnection &>(*conn);
    std::string error;
    if (const db::Fault fault = conn->checkSchema(error); fault != db::kOk) {
        failure = {fault, error};
        return false;
    }
    try {
        pg.indexAudit();
        if (pg.hasTokens()) return true;
        // Under the writers' lock, so that no add-user between the move and
        // the commit keeps a token in users.
        Transaction transaction(*conn, true);
        pg.exec(kTokens);
        transaction.commit();
    } catch (const Failure &f) {
        failure = f;
        return false;
    }
    return true;
}

}  // namespace monserver::store::postgres
