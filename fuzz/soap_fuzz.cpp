// The SOAP envelopes both sides read: the input is tried as a request (the
// server's side), as a query response and as an access answer (the host's
// side); its bytes, cut at \x01, also serve as texts to send.
//
// Checked: whatever a reader accepts survives being written again and read
// back unchanged; any text written into a request or a table comes back
// exactly (a NUL, which XML cannot carry, becomes U+FFFD); a table is
// rectangular; the packed reader agrees with the plain one, and the rows a
// table writer keeps for an in-process reader are the rows a reader of its
// envelope finds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "soap/soap.h"

namespace {

const std::vector<std::string> kColumns = {"ID",       "SRVRNAME", "SRVRTYPE", "TEXT",
                                           "HOSTNAME", "PORT",     "DFLTSRVR"};

bool holdsNul(const std::string &text) { return text.find('\0') != std::string::npos; }

// A text as it reads back from an envelope: each NUL is U+FFFD.
std::string withoutNul(const std::string &text) {
    std::string out;
    for (char c : text) out += c == '\0' ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    return out;
}

void checkTable(const soap::Table &table) {
    VED_FUZZ_CHECK(table.values.size() == table.rowCount * table.columns.size());
    VED_FUZZ_CHECK(table.rowCount == 0 || !table.columns.empty());
}

bool sameTable(const soap::Table &a, const soap::Table &b) {
    return a.columns == b.columns && a.rowCount == b.rowCount && a.values == b.values;
}

bool sameTable(const soap::Table &a, const soap::PackedTable &b) {
    if (a.columns != b.columns || a.rowCount != b.rowCount || a.values.size() != b.size())
        return false;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (a.values[i] != b.value(i)) return false;
        if (b.value(i).data()[b.value(i).size()] != '\0') return false;  // each a C string
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    // Read as an envelope; write what was read and read it again.
    auto request = soap::parseRequest(input);
    if (const auto *r = std::get_if<soap::Request>(&request); r != nullptr && !holdsNul(r->argument)) {
        const std::string again = r->op == soap::Request::Query ? soap::queryRequest(r->argument)
                                                                : soap::accessRequest(r->argument);
        auto reread = soap::parseRequest(again);
        const auto *r2 = std::get_if<soap::Request>(&reread);
        VED_FUZZ_CHECK(r2 != nullptr && r2->op == r->op && r2->argument == r->argument);
    }
    auto table = soap::parseTable(input);
    if (const auto *t = std::get_if<soap::Table>(&table)) {
        checkTable(*t);
        bool nul = false;
        for (const auto &v : t->values) nul = nul || holdsNul(v);
        // Column names pass through as element names, which the writer does
        // not escape; only names a reader accepted are written back.
        if (!nul && t->rowCount > 0) {
            auto reread = soap::parseTable(soap::tableResponse(t->columns, t->values));
            const auto *t2 = std::get_if<soap::Table>(&reread);
            VED_FUZZ_CHECK(t2 != nullptr && sameTable(*t, *t2));
        }
    }
    // The packed reader agrees with the plain one on every envelope.
    auto packed = soap::parsePackedTable(input);
    if (const auto *t = std::get_if<soap::Table>(&table)) {
        const auto *p = std::get_if<soap::PackedTable>(&packed);
        VED_FUZZ_CHECK(p != nullptr && sameTable(*t, *p));
    } else {
        const auto *e = std::get_if<soap::Error>(&packed);
        VED_FUZZ_CHECK(e != nullptr && e->kind == std::get<soap::Error>(table).kind);
    }
    auto access = soap::parseAccess(input);
    if (const bool *granted = std::get_if<bool>(&access)) {
        auto reread = soap::parseAccess(soap::accessResponse(*granted));
        VED_FUZZ_CHECK(std::get_if<bool>(&reread) != nullptr && std::get<bool>(reread) == *granted);
    }
    if (const auto *fault = std::get_if<soap::Error>(&table); fault != nullptr && fault->kind == soap::Error::Fault &&
                                                             !holdsNul(fault->code) && !holdsNul(fault->message)) {
        auto reread = soap::parseTable(soap::faultResponse(fault->code, fault->message));
        const auto *f2 = std::get_if<soap::Error>(&reread);
        VED_FUZZ_CHECK(f2 != nullptr && f2->kind == soap::Error::Fault && f2->code == fault->code &&
                       f2->message == fault->message);
    }

    // The bytes as texts to send: the request's SQL, and table values.
    std::string text(input);
    auto sent = soap::parseRequest(soap::queryRequest(text));
    const auto *q = std::get_if<soap::Request>(&sent);
    VED_FUZZ_CHECK(q != nullptr && q->op == soap::Request::Query);
    VED_FUZZ_CHECK(q->argument == withoutNul(text));

    // Values cut at \x01, so that they may hold NULs.
    std::vector<std::string> values, read;
    for (std::size_t start = 0;;) {
        std::size_t cut = text.find('\x01', start);
        values.push_back(text.substr(start, cut == std::string::npos ? cut : cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    while (values.size() % kColumns.size() != 0) values.emplace_back();
    for (const auto &v : values) read.push_back(withoutNul(v));
    const std::string written = soap::tableResponse(kColumns, values);
    auto rows = soap::parseTable(written);
    const auto *t = std::get_if<soap::Table>(&rows);
    VED_FUZZ_CHECK(t != nullptr);
    VED_FUZZ_CHECK(t->columns == kColumns && t->values == read);

    // Written a row at a time, the same envelope.
    soap::TableWriter writer(kColumns);
    std::vector<std::string_view> row(kColumns.size());
    for (std::size_t r = 0; r < values.size() / kColumns.size(); ++r) {
        for (std::size_t c = 0; c < kColumns.size(); ++c) row[c] = values[r * kColumns.size() + c];
        writer.row(row.data());
    }
    VED_FUZZ_CHECK(writer.finish() == written);
    return 0;
}
