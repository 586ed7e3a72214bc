#include "soap/soap.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace soap {
namespace {

constexpr std::string_view kEnvelopeHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
    "<soap:Body>";
constexpr std::string_view kEnvelopeTail = "</soap:Body></soap:Envelope>\n";

// Characters that appendEscaped replaces: markup and the control
// characters other than line feed and tab.
constexpr bool needsEscape(unsigned char c) {
    return c == '&' || c == '<' || c == '>' || (c < 0x20 && c != '\n' && c != '\t');
}

// Position of the first character at or after `from` that needsEscape()
// could be true for (a line feed or tab among them), or text.size().
// Sixteen bytes at a time where the processor allows.
std::size_t nextCandidate(std::string_view text, std::size_t from) {
    const char *p = text.data();
    const std::size_t n = text.size();
#if defined(__SSE2__)
    if (n - from >= 16) {
        const __m128i amp = _mm_set1_epi8('&'), lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>');
        const __m128i space = _mm_set1_epi8(0x20);
        auto maskAt = [&](std::size_t i) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
            const __m128i markup = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(x, amp), _mm_cmpeq_epi8(x, lt)), _mm_cmpeq_epi8(x, gt));
            const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(x, space), x);  // x >= 0x20
            return static_cast<unsigned>(_mm_movemask_epi8(markup)) |
                   (~static_cast<unsigned>(_mm_movemask_epi8(printable)) & 0xFFFFu);
        };
        std::size_t i = from;
        for (; i + 16 <= n; i += 16)
            if (unsigned mask = maskAt(i)) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        if (i == n) return n;
        // The last, partial block: read the final sixteen bytes, ignoring
        // those already seen.
        const unsigned mask = maskAt(n - 16) >> (16 - (n - i));
        return mask ? i + static_cast<std::size_t>(__builtin_ctz(mask)) : n;
    }
#endif
    static constexpr auto kCandidate = [] {
        std::array<bool, 256> table{};
        for (int c = 0; c < 0x20; ++c) table[c] = true;
        table['&'] = table['<'] = table['>'] = true;
        return table;
    }();
    for (std::size_t i = from; i < n; ++i)
        if (kCandidate[static_cast<unsigned char>(p[i])]) return i;
    return n;
}

// Whether appendEscaped would copy the text as it is, given the position of
// its first candidate.
bool isPlainFrom(std::string_view text, std::size_t first) {
    for (std::size_t i = first; i < text.size(); i = nextCandidate(text, i + 1))
        if (needsEscape(static_cast<unsigned char>(text[i]))) return false;
    return true;
}

// Appends text as XML character data. Carriage returns and other control
// characters become character references so that they survive a reader's
// line-end normalisation; a NUL, which no XML document may carry, becomes
// U+FFFD. Runs of plain text are copied whole.
void appendEscaped(std::string &out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = nextCandidate(text, 0); i < text.size(); i = nextCandidate(text, i + 1)) {
        const char c = text[i];
        if (!needsEscape(static_cast<unsigned char>(c))) continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\0': out += "\xEF\xBF\xBD"; break;
        default: {
            char ref[8];
            std::snprintf(ref, sizeof ref, "&#%d;", c);
            out += ref;
        }
        }
    }
    out.append(text.data() + start, text.size() - start);
}

void appendElement(std::string &out, std::string_view name, std::string_view text) {
    out += '<';
    out += name;
    out += '>';
    appendEscaped(out, text);
    out += "</";
    out += name;
    out += '>';
}

std::string envelope(std::string_view operation, std::string_view child, std::string_view text) {
    std::string out(kEnvelopeHead);
    out += '<';
    out += operation;
    out += " xmlns=\"";
    out += kNamespace;
    out += "\">";
    appendElement(out, child, text);
    out += "</";
    out += operation;
    out += '>';
    out += kEnvelopeTail;
    return out;
}

std::string_view localName(const pugi::xml_node &node) {
    std::string_view name = node.name();
    auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node childNamed(const pugi::xml_node &parent, std::string_view local) {
    for (auto child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && localName(child) == local) return child;
    return {};
}

pugi::xml_node firstElement(const pugi::xml_node &parent) {
    for (auto child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element) return child;
    return {};
}

// The character data of an element that holds only text and CDATA, joined;
// false when it holds an element. The parser keeps an element's first run
// of text as the element's own value (parse_embed_pcdata); what follows it
// are child nodes.
template <typename Out>
bool appendTextOf(const pugi::xml_node &element, Out &out) {
    out += element.value();
    for (auto child = element.first_child(); child; child = child.next_sibling()) {
        switch (child.type()) {
        case pugi::node_pcdata:
        case pugi::node_cdata: out += child.value(); break;
        case pugi::node_element: return false;
        default: break;  // comments, processing instructions
        }
    }
    return true;
}

bool textOf(const pugi::xml_node &element, std::string &out) {
    out.clear();
    return appendTextOf(element, out);
}

Error error(Error::Kind kind, std::string message) { return Error{kind, {}, std::move(message)}; }

Error tooLarge(std::size_t size) {
    return error(Error::TooLarge, "envelope of " + std::to_string(size) +
                                      " bytes exceeds the limit of " + std::to_string(kMaxEnvelope));
}

// Parses an envelope into `doc` and finds the first element inside its Body.
// A Fault there is turned into an Error when `faultIsError`. The parser
// works in `buffer` when given one (a copy of the envelope that it may
// change and that outlives `doc`), else in a copy of its own.
std::variant<Error, pugi::xml_node> openBody(pugi::xml_document &doc, std::string_view envelope,
                                             bool faultIsError, char *buffer = nullptr) {
    if (envelope.size() > kMaxEnvelope) return tooLarge(envelope.size());
    // Entities, character references, CDATA and line ends are resolved as
    // always; attribute values, which nothing here reads, are left as they are.
    constexpr unsigned kParse = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol |
                                pugi::parse_ws_pcdata | pugi::parse_embed_pcdata;
    // A buffer to parse in place ends in a NUL beyond the envelope, which the
    // parser takes as the end, as it does in a copy of its own.
    auto parsed = buffer != nullptr
                      ? doc.load_buffer_inplace(buffer, envelope.size() + 1, kParse, pugi::encoding_utf8)
                      : doc.load_buffer(envelope.data(), envelope.size(), kParse, pugi::encoding_utf8);
    if (!parsed)
        return error(Error::Malformed, std::string("not well-formed XML: ") + parsed.description() +
                                           " at offset " + std::to_string(parsed.offset));
    auto root = doc.document_element();
    if (localName(root) != "Envelope") return error(Error::Malformed, "no SOAP Envelope");
    auto body = childNamed(root, "Body");
    if (!body) return error(Error::Malformed, "no SOAP Body");
    auto content = firstElement(body);
    if (!content) return error(Error::Shape, "empty SOAP Body");
    if (faultIsError && localName(content) == "Fault") {
        std::string code, message;
        textOf(childNamed(content, "faultcode"), code);
        textOf(childNamed(content, "faultstring"), message);
        return Error{Error::Fault, code, message};
    }
    return content;
}

// Reads the single text child `child` of `element`.
std::variant<Error, std::string> textChild(const pugi::xml_node &element, std::string_view child) {
    auto node = childNamed(element, child);
    std::string text;
    if (!node || !textOf(node, text))
        return error(Error::Shape, std::string(localName(element)) + " has no text element " +
                                       std::string(child));
    return text;
}

}  // namespace

std::string queryRequest(std::string_view sql) { return envelope("Query", "sql", sql); }

std::string accessRequest(std::string_view right) {
    return envelope("CheckAccess", "right", right);
}

void PackedTable::Free::operator()(char *p) const { std::free(p); }

std::variant<PackedTable, Error> parsePackedTable(std::string_view envelope) {
    if (envelope.size() > kMaxEnvelope) return tooLarge(envelope.size());
    // The parser works in a copy of the envelope, which then becomes the
    // table's text: each value is moved down to the end of the one before
    // as the walk reaches it. That never overwrites what the walk has still
    // to read, since a value with its NUL is shorter than the element that
    // held it, and all that follows lies beyond that element.
    PackedTable table;
    table.text.reset(static_cast<char *>(std::malloc(envelope.size() + 1)));
    if (!table.text) throw std::bad_alloc();
    char *const base = table.text.get();
    std::memcpy(base, envelope.data(), envelope.size());
    base[envelope.size()] = '\0';
    pugi::xml_document doc;
    auto opened = openBody(doc, envelope, true, base);
    if (auto *failure = std::get_if<Error>(&opened)) return std::move(*failure);
    auto response = std::get<pugi::xml_node>(opened);
    if (localName(response) != "QueryResponse")
        return error(Error::Shape, "expected QueryResponse, found " + std::string(localName(response)));

    std::size_t packed = 0;  // bytes of text written so far
    std::string joined;      // a value of several pieces (text and CDATA)
    // The first row's element names as written: a later name spelled the
    // same has the same local name, with no need to look for a prefix.
    std::vector<std::string> spelled;
    for (auto row = response.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element) continue;
        if (localName(row) != "row")
            return error(Error::Shape, "unexpected element " + std::string(localName(row)) +
                                           " in QueryResponse");
        std::size_t column = 0;
        for (auto value = row.first_child(); value; value = value.next_sibling()) {
            if (value.type() != pugi::node_element) continue;
            if (table.rowCount == 0) {
                table.columns.emplace_back(localName(value));
                spelled.emplace_back(value.name());
            } else if (column >= table.columns.size() ||
                       (std::strcmp(value.name(), spelled[column].c_str()) != 0 &&
                        table.columns[column] != localName(value))) {
                return error(Error::Shape, "row " + std::to_string(table.rowCount + 1) +
                                               " does not have the columns of the first row");
            }
            std::string_view text;
            if (!value.first_child()) {
                text = value.value();  // the whole value, where the parser left it
            } else {
                joined.clear();
                if (!appendTextOf(value, joined))
                    return error(Error::Shape, "value " + std::string(localName(value)) +
                                                   " holds an element");
                text = joined;
            }
            std::memmove(base + packed, text.data(), text.size());
            packed += text.size();
            base[packed] = '\0';
            table.ends.push_back(static_cast<std::uint32_t>(packed));
            ++packed;
            ++column;
        }
        if (table.rowCount > 0 && column != table.columns.size())
            return error(Error::Shape, "row " + std::to_string(table.rowCount + 1) +
                                           " does not have the columns of the first row");
        if (column == 0) return error(Error::Shape, "row without values");
        ++table.rowCount;
    }
    doc.reset();
    // Hand back what the values do not need.
    if (char *shrunk = static_cast<char *>(std::realloc(base, std::max<std::size_t>(packed, 1)))) {
        table.text.release();
        table.text.reset(shrunk);
    }
    return table;
}

std::variant<Table, Error> parseTable(std::string_view envelope) {
    auto packed = parsePackedTable(envelope);
    if (auto *failure = std::get_if<Error>(&packed)) return std::move(*failure);
    auto &rows = std::get<PackedTable>(packed);
    Table table;
    table.columns = std::move(rows.columns);
    table.rowCount = rows.rowCount;
    table.values.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) table.values.emplace_back(rows.value(i));
    return table;
}

std::variant<bool, Error> parseAccess(std::string_view envelope) {
    pugi::xml_document doc;
    auto opened = openBody(doc, envelope, true);
    if (auto *failure = std::get_if<Error>(&opened)) return std::move(*failure);
    auto response = std::get<pugi::xml_node>(opened);
    if (localName(response) != "CheckAccessResponse")
        return error(Error::Shape,
                     "expected CheckAccessResponse, found " + std::string(localName(response)));
    auto granted = textChild(response, "granted");
    if (auto *failure = std::get_if<Error>(&granted)) return std::move(*failure);
    const auto &value = std::get<std::string>(granted);
    if (value == "true") return true;
    if (value == "false") return false;
    return error(Error::Shape, "granted is neither true nor false");
}

std::variant<Request, Error> parseRequest(std::string_view envelope) {
    pugi::xml_document doc;
    auto opened = openBody(doc, envelope, false);
    if (auto *failure = std::get_if<Error>(&opened)) return std::move(*failure);
    auto operation = std::get<pugi::xml_node>(opened);
    auto name = localName(operation);
    Request request{};
    std::string_view child;
    if (name == "Query") {
        request.op = Request::Query;
        child = "sql";
    } else if (name == "CheckAccess") {
        request.op = Request::CheckAccess;
        child = "right";
    } else {
        return error(Error::Shape, "unknown operation " + std::string(name));
    }
    auto argument = textChild(operation, child);
    if (auto *failure = std::get_if<Error>(&argument)) return std::move(*failure);
    request.argument = std::move(std::get<std::string>(argument));
    return request;
}

TableWriter::TableWriter(const std::vector<std::string> &columns) : out_(kEnvelopeHead) {
    out_ += "<QueryResponse xmlns=\"";
    out_ += kNamespace;
    out_ += "\">";
    for (std::size_t c = 0; c < columns.size(); ++c) {
        std::string separator = c == 0 ? "<row>" : "</" + columns[c - 1] + ">";
        separators_.push_back(separator + "<" + columns[c] + ">");
    }
    if (!columns.empty()) separators_.push_back("</" + columns.back() + "></row>");
    head_ = out_.size();
}

void TableWriter::expect(std::size_t moreRows) {
    if (rowCount_ == 0 || moreRows == 0) return;
    // Room for that many more rows of the average size so far, and an eighth
    // more for rows that run longer.
    const std::size_t used = out_.size() - head_;
    out_.reserve(out_.size() + used / rowCount_ * moreRows / 8 * 9 + 4096);
}

void TableWriter::row(const std::string_view *values) {
    if (separators_.empty()) return;
    const std::size_t n = separators_.size() - 1;
    ++rowCount_;
    // Most rows need no escaping: those are sized once and copied in place.
    std::size_t bytes = separators_[n].size();
    bool plain = true;
    for (std::size_t c = 0; c < n; ++c) {
        const std::size_t first = nextCandidate(values[c], 0);
        if (first != values[c].size()) plain = plain && isPlainFrom(values[c], first);
        bytes += separators_[c].size() + values[c].size();
    }
    if (!plain) {
        for (std::size_t c = 0; c < n; ++c) {
            out_ += separators_[c];
            appendEscaped(out_, values[c]);
        }
        out_ += separators_[n];
        return;
    }
    const std::size_t start = out_.size();
    out_.resize(start + bytes);
    char *p = out_.data() + start;
    auto put = [&p](std::string_view piece) {
        if (!piece.empty()) std::memcpy(p, piece.data(), piece.size());
        p += piece.size();
    };
    for (std::size_t c = 0; c < n; ++c) {
        put(separators_[c]);
        put(values[c]);
    }
    put(separators_[n]);
}

std::string TableWriter::finish() {
    out_ += "</QueryResponse>";
    out_ += kEnvelopeTail;
    return std::move(out_);
}

std::string tableResponse(const std::vector<std::string> &columns,
                          const std::vector<std::string> &rowMajorValues) {
    TableWriter writer(columns);
    if (!columns.empty()) {
        const std::size_t rows = rowMajorValues.size() / columns.size();
        std::size_t estimate = 64 + rows * 11;
        for (const auto &value : rowMajorValues) estimate += value.size();
        for (const auto &column : columns) estimate += (2 * column.size() + 5) * rows;
        writer.reserve(estimate);
        std::vector<std::string_view> row(columns.size());
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t c = 0; c < columns.size(); ++c)
                row[c] = rowMajorValues[r * columns.size() + c];
            writer.row(row.data());
        }
    }
    return writer.finish();
}

std::string accessResponse(bool granted) {
    return envelope("CheckAccessResponse", "granted", granted ? "true" : "false");
}

std::string faultResponse(std::string_view faultcode, std::string_view faultstring) {
    std::string out(kEnvelopeHead);
    out += "<soap:Fault>";
    appendElement(out, "faultcode", faultcode);
    appendElement(out, "faultstring", faultstring);
    out += "</soap:Fault>";
    out += kEnvelopeTail;
    return out;
}

}  // namespace soap
