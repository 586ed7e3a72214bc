// The SOAP envelopes both sides read: the input is tried as a request (the
// server's side), as a query response and as an access answer (the host's
// side); its bytes, cut at \x01, also serve as texts to send.
//
// Checked: whatever a reader accepts survives being written again and read
// back unchanged; the input as the rows of an answer in the writer's own
// layout (which the host reads without an XML document) reads as the XML
// parser reads it; a table is rectangular and each value a C string; any text
// written into a request, a Fault or a table comes back byte for byte (the
// model is the text itself); and every envelope written is XML 1.0 text:
// valid UTF-8, as the C library decodes it, of characters that XML's Char
// production allows.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cuchar>
#include <cwchar>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz/check.h"
#include "soap/soap.h"

namespace {

const std::vector<std::string> kColumns = {"ID",       "SRVRNAME", "SRVRTYPE", "TEXT",
                                           "HOSTNAME", "PORT",     "DFLTSRVR"};

// XML 1.0's Char production.
bool isXmlChar(char32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) ||
           (c >= 0xE000 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0x10FFFF);
}

// Whether `text` decodes, character by character with the C library's
// UTF-8 decoder, into XML characters only.
bool isXmlDocumentText(std::string_view text) {
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = 0;
        const std::size_t used = std::mbrtoc32(&c, text.data() + i, text.size() - i, &state);
        if (used == 0 || used > text.size() - i || !isXmlChar(c)) return false;  // NUL, invalid, cut short
        i += used;
    }
    return true;
}

using Values = soap::Table;

// The table, after checking its layout.
Values unpack(const soap::Table &table) {
    VED_FUZZ_CHECK(table.size() == table.rowCount * table.columns.size());
    VED_FUZZ_CHECK(table.rowCount == 0 || !table.columns.empty());
    return table;
}

std::string write(const std::vector<std::string> &columns, const std::vector<std::string> &values) {
    soap::TableWriter writer(columns);
    std::vector<std::string_view> row(columns.size());
    for (std::size_t start = 0; start + columns.size() <= values.size(); start += columns.size()) {
        for (std::size_t c = 0; c < columns.size(); ++c) row[c] = values[start + c];
        writer.row(row.data());
    }
    return writer.finish();
}

const Values *asValues(const std::variant<soap::Table, soap::Error> &parsed, Values &out) {
    const auto *table = std::get_if<soap::Table>(&parsed);
    if (table == nullptr) return nullptr;
    out = unpack(*table);
    return &out;
}

// Equal tables, or errors of the same kind.
bool sameReading(const std::variant<soap::Table, soap::Error> &a,
                 const std::variant<soap::Table, soap::Error> &b) {
    const auto *ta = std::get_if<soap::Table>(&a);
    const auto *tb = std::get_if<soap::Table>(&b);
    if (ta == nullptr || tb == nullptr)
        return ta == tb && std::get<soap::Error>(a).kind == std::get<soap::Error>(b).kind;
    return ta->columns == tb->columns && ta->rowCount == tb->rowCount && ta->values == tb->values;
}

// `rows` between the writer's own opening and closing of an answer, and the
// same with a line end after the XML declaration, which only the XML parser
// reads.
std::pair<std::string, std::string> asWrittenAnswer(std::string_view rows) {
    std::string written = soap::TableWriter({"ID"}).finish();
    const std::size_t close = written.find("</QueryResponse>");
    written.insert(close, rows);
    std::string parsed = written;
    parsed.insert(parsed.find("?>") + 2, "\n");
    return {written, parsed};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    VED_FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);

    // Read as an envelope; write what was read and read it again.
    auto request = soap::parseRequest(input);
    if (const auto *r = std::get_if<soap::Request>(&request)) {
        const std::string again = r->op == soap::Request::Query ? soap::queryRequest(r->argument)
                                                                : soap::accessRequest(r->argument);
        VED_FUZZ_CHECK(isXmlDocumentText(again));
        auto reread = soap::parseRequest(again);
        const auto *r2 = std::get_if<soap::Request>(&reread);
        VED_FUZZ_CHECK(r2 != nullptr && r2->op == r->op && r2->argument == r->argument);
    }
    auto table = soap::parseTable(input);
    Values read, reread;
    if (const Values *t = asValues(table, read); t != nullptr && t->rowCount > 0) {
        // Column names pass through as element names, which the writer does
        // not escape; only names a reader accepted are written back.
        const Values *t2 = asValues(soap::parseTable(write(t->columns, t->values)), reread);
        VED_FUZZ_CHECK(t2 != nullptr && t2->columns == t->columns && t2->rowCount == t->rowCount &&
                       t2->values == t->values);
    }
    const auto [answer, answerForTheParser] = asWrittenAnswer(input);
    VED_FUZZ_CHECK(sameReading(soap::parseTable(answer), soap::parseTable(answerForTheParser)));
    auto access = soap::parseAccess(input);
    if (const bool *granted = std::get_if<bool>(&access)) {
        auto again = soap::parseAccess(soap::accessResponse(*granted));
        VED_FUZZ_CHECK(std::get_if<bool>(&again) != nullptr && std::get<bool>(again) == *granted);
    }
    if (const auto *fault = std::get_if<soap::Error>(&table); fault != nullptr && fault->kind == soap::Error::Fault) {
        const std::string again = soap::faultResponse(fault->code, fault->message);
        VED_FUZZ_CHECK(isXmlDocumentText(again));
        auto parsed = soap::parseTable(again);
        const auto *f2 = std::get_if<soap::Error>(&parsed);
        VED_FUZZ_CHECK(f2 != nullptr && f2->kind == soap::Error::Fault && f2->code == fault->code &&
                       f2->message == fault->message);
    }

    // The bytes as texts to send: the request's SQL, a Fault's text, table values.
    const std::string text(input);
    const std::string query = soap::queryRequest(text);
    VED_FUZZ_CHECK(isXmlDocumentText(query));
    auto sent = soap::parseRequest(query);
    const auto *q = std::get_if<soap::Request>(&sent);
    VED_FUZZ_CHECK(q != nullptr && q->op == soap::Request::Query && q->argument == text);

    auto faulted = soap::parseTable(soap::faultResponse("soap:Server", text));
    const auto *f = std::get_if<soap::Error>(&faulted);
    VED_FUZZ_CHECK(f != nullptr && f->kind == soap::Error::Fault && f->message == text);

    // Values cut at \x01, so that they may hold NULs.
    std::vector<std::string> values;
    for (std::size_t start = 0;;) {
        std::size_t cut = text.find('\x01', start);
        values.push_back(text.substr(start, cut == std::string::npos ? cut : cut - start));
        if (cut == std::string::npos) break;
        start = cut + 1;
    }
    while (values.size() % kColumns.size() != 0) values.emplace_back();
    const std::string written = write(kColumns, values);
    VED_FUZZ_CHECK(isXmlDocumentText(written));
    Values rows;
    const Values *t = asValues(soap::parseTable(written), rows);
    VED_FUZZ_CHECK(t != nullptr);
    VED_FUZZ_CHECK(t->columns == kColumns && t->values == values);
    return 0;
}
