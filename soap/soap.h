// SOAP 1.1 envelopes exchanged between the moncli host and the monitoring
// server, over any transport. Both sides build and read them only here.
//
// Rules shared by every function:
//  1. Builders return a complete envelope (UTF-8, XML declaration included)
//     that any XML 1.0 reader accepts. A text that XML can carry (valid
//     UTF-8 of characters XML allows) goes out escaped; any other text (a
//     control character, a NUL, invalid UTF-8) goes out base64-encoded in an
//     element marked enc="base64". Every text reads back byte for byte.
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
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soap/fault.h"

namespace soap {

inline constexpr const char *kNamespace = "urn:moncli:eventserver";

// Largest envelope the readers accept.
inline constexpr std::size_t kMaxEnvelope = 64u * 1024u * 1024u;

struct Error {
    enum Kind { Malformed, Fault, Shape, TooLarge } kind;
    std::string code, message;
    // Error::Fault: the Fault's word and facts, read from its <detail>; the
    // word, when no detail names it, is the faultstring's leading word.
    soap::Fault fault = {};
};

// Client side: request envelopes. Body: <Query xmlns=kNamespace><sql>..</sql></Query>
std::string queryRequest(std::string_view sql);
// Body: <CheckAccess xmlns=kNamespace><right>view</right></CheckAccess>
std::string accessRequest(std::string_view right);

// Client side: responses.
// What the table reader hands its reader: the layout once every row is known
// to share it, then each value, row after row. A value views the envelope
// itself (an answer laid out as TableWriter writes it, each value plain
// text, is read without an XML document), the parser's buffer or a decoded
// copy, and lasts only for the call; it may hold NULs.
class TableSink {
public:
    virtual ~TableSink() = default;
    // The first row's column names and the number of rows; false stops the reading.
    virtual bool begin(const std::vector<std::string> &columns, std::size_t rowCount) = 0;
    // The next value; false stops the reading.
    virtual bool value(std::string_view text) = 0;
};
// Reads a <QueryResponse> into `sink`; every row must have the same columns
// in the same order. Nothing when it was read (or the sink stopped it), else
// why not; a value that cannot be read is found only after begin(). An
// envelope with more elements than its rows of `mostColumns` columns hold
// (a row of millions of empty elements) is Error::TooLarge, found before
// anything is built for it.
inline constexpr std::size_t kAnyColumns = static_cast<std::size_t>(-1);
std::optional<Error> readTable(std::string_view envelope, TableSink &sink, std::size_t mostColumns = kAnyColumns);

// A whole table, for readers that want every value kept (tests, tools).
struct Table {
    std::vector<std::string> columns;
    std::size_t rowCount = 0;
    std::vector<std::string> values;  // row-major

    std::size_t size() const { return values.size(); }
    std::string_view value(std::size_t i) const { return values[i]; }
};
std::variant<Table, Error> parseTable(std::string_view envelope);
// The readers below, and parseRequest, refuse (Error::TooLarge) an envelope
// of more elements than any of them holds, before a tree is built for it;
// a Fault's texts are cut to 4 KiB, ending in a note of what was left out.
// Reads a <CheckAccessResponse><granted>true|false</granted>.
std::variant<bool, Error> parseAccess(std::string_view envelope);
// Reads a Fault: Error::Fault with its faultcode and faultstring, or the
// Error that tells why the envelope holds none (Shape: another answer).
Error parseFault(std::string_view envelope);

// Server side.
struct Request {
    enum Op { Query, CheckAccess } op;
    std::string argument;  // the SQL text, or the right asked for
};
std::variant<Request, Error> parseRequest(std::string_view envelope);

// Builds <QueryResponse xmlns=..><row><ID>3</ID><SRVRNAME>..</SRVRNAME>...</row>...
// </QueryResponse> a row at a time, so that a large answer is never held as
// separate values first. A SQL NULL is an empty element.
class TableWriter {
public:
    explicit TableWriter(const std::vector<std::string> &columns);
    // Appends one row: columns.size() values.
    void row(const std::string_view *values);
    // Appends one row whose columns.size() elements are already written,
    // each as writeElement() writes it.
    void writtenRow(const std::string_view *elements);
    // Room for about this many more rows like those written so far, so that
    // a large answer is not copied into fresh memory as it grows
    // (docs/figures.md has what it saves).
    void expect(std::size_t moreRows);
    // Bytes of the envelope so far, without its closing tags.
    std::size_t size() const { return out_.size(); }
    // The complete envelope; the writer is spent.
    std::string finish();

private:
    struct Tags {
        std::string open, openBase64, close;  // <A>, <A enc="base64">, </A>
    };
    std::vector<Tags> tags_;  // of each column
    std::string out_;
    std::size_t head_ = 0;      // bytes of the envelope before the first row
    std::size_t rowCount_ = 0;  // rows written
};
// One value as a table row's element <NAME>text</NAME> (base64 where XML
// cannot carry the text), as TableWriter::row writes it.
void writeElement(std::string &out, std::string_view name, std::string_view text);
std::string accessResponse(bool granted);
// faultcodes: "soap:Client" (bad request, unsupported SQL, not authorized; the
// faultstring starts with a stable code word such as "NotAuthorized: ..."),
// "soap:Server" (database fault).
std::string faultResponse(std::string_view faultcode, std::string_view faultstring);
// The Fault with its word's faultcode, "WORD: message" as faultstring and
// the facts in <detail>.
std::string faultResponse(const Fault &fault);

}  // namespace soap
