#include "monserver/store/store.h"

#include "monserver/store/postgres.h"
#include "monserver/store/sqlite.h"

#include <unistd.h>

#include <cctype>

namespace monserver::store {
namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

Engine engineOf(std::string_view location) {
    if (startsWith(location, "postgresql://") || startsWith(location, "postgres://")) return Engine::Postgres;
    // libpq's key=value words: "host=db1 dbname=events". A file whose name
    // starts so is named as ./name.
    std::size_t i = 0;
    while (i < location.size() && (std::isalpha(static_cast<unsigned char>(location[i])) || location[i] == '_')) ++i;
    while (i > 0 && i < location.size() && location[i] == ' ') ++i;
    return i > 0 && i < location.size() && location[i] == '=' ? Engine::Postgres : Engine::Sqlite;
}

std::string displayName(const std::string &location) {
    if (engineOf(location) == Engine::Sqlite) return location;
    std::string out = location;
    if (startsWith(out, "postgres")) {
        // scheme://user:password@host...: the password goes.
        const auto scheme = out.find("://") + 3;
        const auto at = out.find('@', scheme);
        const auto colon = out.find(':', scheme);
        if (at != std::string::npos && colon != std::string::npos && colon < at) out.erase(colon, at - colon);
        for (const char *key : {"?password=", "&password="}) {
            const auto from = out.find(key);
            if (from == std::string::npos) continue;
            const auto end = out.find('&', from + 1);
            out.erase(from + 1, (end == std::string::npos ? out.size() : end + 1) - from - 1);
            if (!out.empty() && (out.back() == '&' || out.back() == '?')) out.pop_back();
        }
        return out;
    }
    // key=value words: password=... goes, quoted or not.
    const auto from = out.find("password");
    if (from == std::string::npos || (from > 0 && out[from - 1] != ' ')) return out;
    auto end = out.find('=', from);
    if (end == std::string::npos) return out;
    ++end;
    while (end < out.size() && out[end] == ' ') ++end;
    if (end < out.size() && out[end] == '\'') {
        ++end;
        while (end < out.size() && out[end] != '\'') end += out[end] == '\\' ? 2 : 1;
        ++end;
    } else {
        while (end < out.size() && out[end] != ' ') ++end;
    }
    while (end < out.size() && out[end] == ' ') ++end;
    out.erase(from, std::min(end, out.size()) - from);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

std::unique_ptr<Connection> connect(const std::string &location, Use use, int waitMs, Failure &failure) {
    if (engineOf(location) == Engine::Postgres) return postgres::connect(location, use, waitMs, failure);
    return sqlite::connect(location, use, waitMs, failure);
}

bool serveable(const std::string &location, std::string &error) {
    return engineOf(location) == Engine::Postgres || sqlite::serveable(location, error);
}

std::string explainUnopenable(const std::string &location, const Failure &failure) {
    return engineOf(location) == Engine::Postgres ? failure.message : sqlite::explainUnopenable(location, failure);
}

std::unique_ptr<Connection> create(const std::string &location, std::optional<gid_t> group, std::string &error,
                                   bool acceptEmpty) {
    if (engineOf(location) == Engine::Postgres) return postgres::create(location, error, acceptEmpty);
    return sqlite::create(location, group, error);
}

bool upgrade(const std::string &location, Failure &failure) {
    if (engineOf(location) == Engine::Postgres) return postgres::upgrade(location, failure);
    return sqlite::upgrade(location, failure);
}

bool copy(const std::string &from, const std::string &to, Copied &copied, std::string &error) {
    Failure failure;
    auto source = connect(from, Use::Read, db::kBusyTimeoutMs, failure);
    if (!source) {
        error = "cannot open " + displayName(from) + ": " + failure.message;
        return false;
    }
    if (const db::Fault fault = source->checkSchema(error); fault != db::kOk) {
        error = displayName(from) + " is not an event-server database: " + error;
        return false;
    }
    auto target = create(to, std::nullopt, error, true);
    if (!target) return false;
    copied = {};
    const char *stage = "a destination";
    try {
        // One state of the source, read in one transaction; one transaction
        // on the target, committed only when everything is in it.
        Transaction reading(*source, false);
        Columns every{};
        every.fill(true);
        source->rows(every, {}, [&](const TableRow &row) {
            Record values;
            for (std::size_t c = 1; c < values.size(); ++c)
                if (row.text[c]) values[c] = std::string(*row.text[c]);
            if (!row.id) throw Failure{db::kSchema, "a destination whose ID is not an integer"};
            target->insert(static_cast<int>(*row.id), values);
            ++copied.destinations;
        });
        stage = "a user";
        source->storedUsers([&](const StoredUser &user) {
            target->restoreUser(user);
            ++copied.users;
        });
        stage = "a token";
        source->storedTokens([&](const StoredToken &token) { target->restoreToken(token); });
        stage = "an audit row";
        source->storedAudit([&](const StoredAudit &row) {
            target->restoreAudit(row);
            ++copied.auditRows;
        });
        reading.commit();
        target->commit();
    } catch (const Failure &f) {
        target->rollback();
        error = "cannot copy " + std::string(stage) + " into " + displayName(to) + ": " + f.message;
        return false;
    }
    return true;
}

bool backup(const std::string &location, const std::string &to, std::string &error) {
    if (engineOf(location) == Engine::Sqlite) return sqlite::backup(location, to, error);
    // The new file that the caller made to hold the name is made again by
    // the copy, which refuses one that exists.
    ::unlink(to.c_str());
    Copied copied;
    return copy(location, to, copied, error);
}

bool closeDown(const std::string &location, std::string &error) {
    return engineOf(location) == Engine::Postgres || sqlite::closeDown(location, error);
}

}  // namespace monserver::store
