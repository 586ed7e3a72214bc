// SOAP 1.1 envelopes exchanged between the moncli host and the monitoring
// server, over any transport. Both sides build and read them only here.
//
// Rules shared by every function:
//  1. Builders return a complete envelope (UTF-8, XML declaration included);
//     every text they embed is XML-escaped.
//  2. Readers never throw: they return either the value or an Error.
//     Error::Malformed  - not well-formed XML or no SOAP Body;
//     Error::Fault      - the peer answered with a SOAP Fault (code, message
//                         are its faultcode and faultstring);
//     Error::Shape      - well-formed, but not the expected element layout;
//     Error::TooLarge   - the envelope exceeds kMaxEnvelope.
//  3. Elements are matched by local name; prefixes and namespaces are ignored.
//     No entity other than the predefined ones is expanded, so no external
//     entity is ever read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace soap {

inline constexpr const char *kNamespace = "urn:moncli:eventserver";

// Largest envelope the readers accept.
inline constexpr std::size_t kMaxEnvelope = 64u * 1024u * 1024u;

struct Error {
    enum Kind { Malformed, Fault, Shape, TooLarge } kind;
    std::string code, message;
};

// Client side: request envelopes. Body: <Query xmlns=kNamespace><sql>..</sql></Query>
std::string queryRequest(std::string_view sql);
// Body: <CheckAccess xmlns=kNamespace><right>view</right></CheckAccess>
std::string accessRequest(std::string_view right);

// Client side: responses.
struct Table {
    std::vector<std::string> columns;
    std::size_t rowCount = 0;
    std::vector<std::string> values;  // row-major, rowCount * columns.size()
};
// Reads a <QueryResponse>; every row must have the same columns in the same order.
std::variant<Table, Error> parseTable(std::string_view envelope);

// The same table with every value in one buffer, for readers of many rows
// that need no string of their own per value. Each value is followed by a
// NUL, so value(i).data() is also a C string.
struct PackedTable {
    std::vector<std::string> columns;
    std::size_t rowCount = 0;
    struct Free {
        void operator()(char *p) const;
    };
    std::unique_ptr<char[], Free> text;  // the values, row-major, each NUL-terminated
    std::vector<std::uint32_t> ends;     // offset of each value's NUL in `text`

    std::size_t size() const { return ends.size(); }
    std::string_view value(std::size_t i) const {
        const std::uint32_t start = i == 0 ? 0 : ends[i - 1] + 1;
        return {text.get() + start, ends[i] - start};
    }
};
// parseTable into a PackedTable, with the same checks and errors.
std::variant<PackedTable, Error> parsePackedTable(std::string_view envelope);
// Reads a <CheckAccessResponse><granted>true|false</granted>.
std::variant<bool, Error> parseAccess(std::string_view envelope);

// Server side.
struct Request {
    enum Op { Query, CheckAccess } op;
    std::string argument;  // the SQL text, or the right asked for
};
std::variant<Request, Error> parseRequest(std::string_view envelope);

// <QueryResponse xmlns=..><row><ID>3</ID><SRVRNAME>..</SRVRNAME>...</row>...</QueryResponse>
// rowMajorValues holds whole rows of columns.size() values. A SQL NULL is an
// empty element.
std::string tableResponse(const std::vector<std::string> &columns,
                          const std::vector<std::string> &rowMajorValues);

// Builds the same <QueryResponse> a row at a time, so that a large answer
// is never held as separate values first.
class TableWriter {
public:
    explicit TableWriter(const std::vector<std::string> &columns);
    // Room for about this many more bytes of envelope.
    void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
    // Room for about this many more rows like those written so far, so that
    // the envelope is not copied as it grows.
    void expect(std::size_t moreRows);
    // Appends one row: columns.size() values.
    void row(const std::string_view *values);
    // Bytes of the envelope so far, without its closing tags.
    std::size_t size() const { return out_.size(); }
    // The complete envelope; the writer is spent.
    std::string finish();

private:
    std::string out_;
    std::vector<std::string> separators_;  // before each value: "<row><A>", "</A><B>", ...; last: "</Z></row>"
    std::size_t head_ = 0;      // bytes of the envelope before the first row
    std::size_t rowCount_ = 0;  // rows written
};
std::string accessResponse(bool granted);
// faultcodes: "soap:Client" (bad request, unsupported SQL, not authorized; the
// faultstring starts with a stable code word such as "NotAuthorized: ..."),
// "soap:Server" (database fault).
std::string faultResponse(std::string_view faultcode, std::string_view faultstring);

}  // namespace soap
