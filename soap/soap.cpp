#include "soap/soap.h"

#include <pugixml.hpp>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <cstring>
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
// A table answer as TableWriter lays it out: kTableOpen, kNamespace,
// kTableOpenEnd, rows of elements between kRow and kRowEnd, kTableClose.
constexpr std::string_view kTableOpen = "<QueryResponse xmlns=\"", kTableOpenEnd = "\">";
constexpr std::string_view kTableClose = "</QueryResponse>";
constexpr std::string_view kRow = "<row>", kRowEnd = "</row>";

// The attribute that marks an element whose text is base64.
constexpr const char *kEncoding = "enc";
constexpr std::string_view kBase64 = "base64";
constexpr int kBase64Variant = sodium_base64_VARIANT_ORIGINAL;

// The elements of a Fault's <detail>.
constexpr std::string_view kWordTag = "word", kUserTag = "user", kRightTag = "right",
                           kDatabaseTag = "database", kIdsTag = "ids";

// The length of the character that starts `text` when it is valid UTF-8
// (no overlong form, no surrogate, nothing past U+10FFFF) of a character XML
// allows above U+007F: U+0080-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF;
// else 0.
std::size_t xmlCharacterLength(std::string_view text) {
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t length = 0;
    char32_t code = 0, least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, code = lead & 0x1Fu, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, code = lead & 0x0Fu, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, code = lead & 0x07u, least = 0x10000;
    } else {
        return 0;  // ASCII, a continuation byte, or a lead byte UTF-8 never uses
    }
    if (text.size() < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[k]);
        if ((next & 0xC0u) != 0x80u) return 0;
        code = code << 6 | (next & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE ||
        code == 0xFFFF)
        return 0;
    return length;
}

// libsodium's base64 codecs are plain functions of their arguments: they
// need none of the state that sodium_init() prepares (random source, choice
// of primitives), so a reader or writer never starts the library.
void appendBase64(std::string &out, std::string_view bytes) {
    const std::size_t start = out.size();
    const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), kBase64Variant);  // with a NUL
    out.resize(start + size);
    sodium_bin2base64(out.data() + start, size, reinterpret_cast<const unsigned char *>(bytes.data()),
                      bytes.size(), kBase64Variant);
    out.resize(start + size - 1);
}

// Decodes the whole of `text` into `out`; false when it is not base64.
// Blanks and line ends between the characters are allowed.
bool decodeBase64(std::string_view text, std::string &out) {
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t size = 0;
    // Without an end pointer the decoder fails unless it reads all of `text`.
    if (sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(),
                          text.size(), " \t\r\n", &size, nullptr, kBase64Variant) != 0)
        return false;
    out.resize(size);
    return true;
}

// From `i` on, skips the printable ASCII bytes other than markup sixteen at a
// time while sixteen remain; returns where the byte-by-byte check goes on
// (at the first other byte of a block, or at the last bytes). Large answers
// are mostly such bytes; docs/figures.md has what the skip saves.
std::size_t skipPlainBlocks(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
    while (text.size() - i >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(text.data() + i));
        // Compared as signed bytes, those from 0x80 on are below 0x20 too.
        const __m128i other = _mm_or_si128(
            _mm_cmplt_epi8(block, _mm_set1_epi8(0x20)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, _mm_set1_epi8('&')),
                                      _mm_cmpeq_epi8(block, _mm_set1_epi8('<'))),
                         _mm_cmpeq_epi8(block, _mm_set1_epi8('>'))));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(other));
        if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
        i += 16;
    }
#endif
    return i;
}

// Appends `text` as XML character data: markup escaped, and a carriage
// return as a reference, so that a reader's line-end normalisation keeps it;
// runs of other characters are copied whole. False, with part of it
// appended, when XML 1.0 cannot carry it: a control character other than
// tab, line feed and carriage return, or what is not UTF-8 of an XML
// character.
bool appendXmlText(std::string &out, std::string_view text) {
    // The bytes that stand for themselves: printable ASCII other than markup,
    // tab and line feed.
    static constexpr auto kAsIs = [] {
        std::array<bool, 256> asIs{};
        for (int c = 0x20; c < 0x80; ++c) asIs[c] = c != '&' && c != '<' && c != '>';
        asIs['\t'] = asIs['\n'] = true;
        return asIs;
    }();
    std::size_t copied = 0, i = 0;
    while ((i = skipPlainBlocks(text, i)) < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kAsIs[c]) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const std::size_t length = xmlCharacterLength(text.substr(i));
            if (length == 0) return false;
            i += length;
            continue;
        }
        const char *reference = c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '\r' ? "&#13;" : nullptr;
        if (reference == nullptr) return false;  // another control character
        out.append(text.data() + copied, i - copied);
        out += reference;
        copied = ++i;
    }
    out.append(text.data() + copied, text.size() - copied);
    return true;
}

// Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string as
// an overlapping copy (-Wrestrict).
std::string openTag(std::string_view name) { return std::string("<").append(name).append(">"); }
std::string openBase64Tag(std::string_view name) {
    return std::string("<").append(name).append(" ").append(kEncoding).append("=\"").append(kBase64).append("\">");
}
std::string closeTag(std::string_view name) { return std::string("</").append(name).append(">"); }

// The element of `text` between tags made by the three functions above: as
// XML text or, when XML cannot carry it, as base64.
void appendElement(std::string &out, std::string_view open, std::string_view openBase64,
                   std::string_view close, std::string_view text) {
    const std::size_t start = out.size();
    out += open;
    if (!appendXmlText(out, text)) {
        out.resize(start);
        out += openBase64;
        appendBase64(out, text);
    }
    out += close;
}

void appendElement(std::string &out, std::string_view name, std::string_view text) {
    appendElement(out, openTag(name), openBase64Tag(name), closeTag(name), text);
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

// What an element's text is made of.
enum class Text { Ok, HoldsElement, BadEncoding };

// The value an element stands for: its character data, decoded when the
// element is marked enc="base64". `value` views the parser's buffer, or
// `joined` (text in several pieces) or `decoded`.
Text valueOf(const pugi::xml_node &element, std::string &joined, std::string &decoded,
             std::string_view &value) {
    if (!element.first_child()) {
        value = element.value();  // the whole text, where the parser left it
    } else {
        joined.clear();
        if (!appendTextOf(element, joined)) return Text::HoldsElement;
        value = joined;
    }
    if (!element.first_attribute()) return Text::Ok;
    const pugi::xml_attribute encoding = element.attribute(kEncoding);
    if (!encoding) return Text::Ok;
    if (encoding.value() != kBase64 || !decodeBase64(value, decoded)) return Text::BadEncoding;
    value = decoded;
    return Text::Ok;
}

// The element's text; past `most` bytes it is cut on a character's
// boundary and ends in a note of how much was left out, so that a peer's
// huge Fault is never copied or shown whole.
bool textOf(const pugi::xml_node &element, std::string &out,
            std::size_t most = std::numeric_limits<std::size_t>::max()) {
    std::string joined, decoded;
    std::string_view value;
    if (valueOf(element, joined, decoded, value) != Text::Ok) return false;
    if (value.size() <= most) {
        out.assign(value);
        return true;
    }
    std::size_t cut = most;
    while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0u) == 0x80u) --cut;
    out.assign(value.substr(0, cut));
    out += " [... " + std::to_string(value.size() - cut) + " more bytes not shown]";
    return true;
}

// Elements an envelope holds besides a table's rows: Envelope, Header,
// Body, the operation or answer, a request's argument, a Fault with its
// code, text, detail and facts. A request holds no more than these.
constexpr std::size_t kMostHeadElements = 32;
// The bytes of a Fault's text that a reader hands on; the rest is left out, with a note.
constexpr std::size_t kMostFaultText = 4096;

// The elements of `text` and, among them, those named `row` (any prefix),
// counted without a parser: in well-formed XML every '<' outside a comment,
// a CDATA section, a processing instruction or a declaration opens an
// element or closes one. Counting stops once `most` is passed, so a huge
// envelope is refused without a tree ever being built for it.
struct ElementCount {
    std::size_t elements = 0, rows = 0;
};
ElementCount countElements(std::string_view text, std::size_t most) {
    ElementCount count;
    const auto skipTo = [&](std::size_t from, std::string_view end) {
        const std::size_t at = text.find(end, from);
        return at == std::string_view::npos ? text.size() : at + end.size();
    };
    for (std::size_t at = text.find('<'); at != std::string_view::npos && count.elements <= most;
         at = text.find('<', at)) {
        const std::string_view rest = text.substr(at + 1);
        if (rest.starts_with("!--")) {
            at = skipTo(at + 4, "-->");
        } else if (rest.starts_with("![CDATA[")) {
            at = skipTo(at + 9, "]]>");
        } else if (rest.starts_with("?")) {
            at = skipTo(at + 2, "?>");
        } else if (rest.starts_with("!") || rest.starts_with("/")) {
            at += 2;
        } else {
            ++count.elements;
            std::size_t end = rest.find_first_of(" \t\r\n/>");
            std::string_view name = rest.substr(0, end);
            if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
            if (name == "row") ++count.rows;
            at += 1;
        }
    }
    return count;
}

Error error(Error::Kind kind, std::string message) { return Error{kind, {}, std::move(message)}; }

Error tooLarge(std::size_t size) {
    return error(Error::TooLarge, "envelope of " + std::to_string(size) +
                                      " bytes exceeds the limit of " + std::to_string(kMaxEnvelope));
}

// The facts of a Fault's <detail> that are there; the word, when the detail
// names none, is the faultstring's own.
void readFacts(const pugi::xml_node &detail, std::string_view faultString, Fault &fault) {
    if (detail) {
        textOf(childNamed(detail, kWordTag), fault.word, kMostFaultText);
        textOf(childNamed(detail, kUserTag), fault.user, kMostFaultText);
        textOf(childNamed(detail, kRightTag), fault.right, kMostFaultText);
        textOf(childNamed(detail, kDatabaseTag), fault.database, kMostFaultText);
        std::string ids;
        textOf(childNamed(detail, kIdsTag), ids, kMostFaultText);
        for (std::string_view rest = ids; !rest.empty();) {
            const std::size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            int id = 0;
            if (std::from_chars(item.data(), item.data() + item.size(), id).ec == std::errc()) fault.ids.push_back(id);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    if (fault.word.empty()) fault.word = leadingWord(faultString);
    const std::string head = fault.word + ": ";
    fault.message = !fault.word.empty() && faultString.starts_with(head) ? faultString.substr(head.size()) : faultString;
}

Error readFault(const pugi::xml_node &content) {
    Error out{Error::Fault, {}, {}};
    textOf(childNamed(content, "faultcode"), out.code, kMostFaultText);
    textOf(childNamed(content, "faultstring"), out.message, kMostFaultText);
    readFacts(childNamed(content, "detail"), out.message, out.fault);
    return out;
}

// Parses an envelope into `doc` and finds the first element inside its Body.
// A Fault there is turned into an Error when `faultIsError`. The parser
// works in `buffer` when given one (a copy of the envelope that it may
// change and that outlives `doc`), else in a copy of its own.
// An envelope of more than `mostElements` elements is refused before the
// parser builds anything for it.
std::variant<Error, pugi::xml_node> openBody(pugi::xml_document &doc, std::string_view envelope,
                                             bool faultIsError, std::size_t mostElements = kMostHeadElements,
                                             char *buffer = nullptr) {
    if (envelope.size() > kMaxEnvelope) return tooLarge(envelope.size());
    if (countElements(envelope, mostElements).elements > mostElements)
        return error(Error::TooLarge, "the envelope holds more than " + std::to_string(mostElements) +
                                          " elements, more than it can hold for what it carries");
    // Entities, character references, CDATA and line ends are resolved as
    // always; attribute values (only the encoding mark is read) are taken
    // as written.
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
    if (faultIsError && localName(content) == "Fault") return readFault(content);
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

// The tables TableWriter writes, read without building a document: its
// exact layout (no prefix, attribute, comment or blank between elements),
// each column name plain ASCII and each value text that stands for itself
// (no reference, no markup character, no carriage return, no control
// character other than tab and line feed, no NUL). Such an envelope reads
// the same through the XML reader, which is left everything else.
class PlainTable {
public:
    // Whether `envelope` has that layout; if so, the columns and the number
    // of rows are known and read() may follow.
    bool check(std::string_view envelope, std::size_t mostColumns) {
        text_ = envelope;
        mostColumns_ = mostColumns;
        pos_ = 0;
        if (!take(kEnvelopeHead) || !take(kTableOpen) || !take(kNamespace) || !take(kTableOpenEnd))
            return false;
        head_ = pos_;
        if (text_.compare(pos_, kRow.size(), kRow) == 0 && !firstRow()) return false;
        while (take(kRow)) {
            for (const Tags &tags : tags_)
                if (!take(tags.open) || !plainText() || !take(tags.close)) return false;
            if (!take(kRowEnd)) return false;
            ++rowCount_;
        }
        return take(kTableClose) && take(kEnvelopeTail) && pos_ == text_.size();
    }
    const std::vector<std::string> &columns() const { return columns_; }
    std::size_t rowCount() const { return rowCount_; }

    // Hands every value to the sink, row after row; false when the sink
    // stopped. Only after a check() that held: the layout is known good.
    bool read(TableSink &sink) const {
        const char *at = text_.data() + head_;
        const char *const last = text_.data() + text_.size();
        for (std::size_t r = 0; r < rowCount_; ++r) {
            at += kRow.size();
            for (const Tags &tags : tags_) {
                at += tags.open.size();
                const auto *end =
                    static_cast<const char *>(std::memchr(at, '<', static_cast<std::size_t>(last - at)));
                if (!sink.value(std::string_view(at, static_cast<std::size_t>(end - at))))
                    return false;
                at = end + tags.close.size();
            }
            at += kRowEnd.size();
        }
        return true;
    }

private:
    std::size_t mostColumns_ = kAnyColumns;  // a first row of more is not read here
    // Where the first row spells a column's tags: <NAME>, </NAME>.
    struct Tags {
        std::string_view open, close;
    };

    bool take(std::string_view literal) {
        if (text_.compare(pos_, literal.size(), literal) != 0) return false;
        pos_ += literal.size();
        return true;
    }

    // Reads the names of the first row's elements; the rows are then read
    // from the start.
    bool firstRow() {
        const std::size_t start = pos_;
        pos_ += kRow.size();
        while (pos_ + 1 < text_.size() && text_[pos_] == '<' && text_[pos_ + 1] != '/') {
            const std::size_t open = pos_++;
            const std::string_view element = name();
            if (element.empty()) return false;
            const std::string_view opening = text_.substr(open, pos_ - open);
            if (!plainText()) return false;
            const std::size_t close = pos_;
            if (!take("</") || !take(element) || !take(">") || columns_.size() >= mostColumns_) return false;
            columns_.emplace_back(element);
            tags_.push_back({opening, text_.substr(close, pos_ - close)});
        }
        pos_ = start;
        return !tags_.empty();
    }

    // An element name of ASCII letters, digits, '_', '-' and '.', not
    // starting with a digit, '-' or '.', and the '>' that ends its tag.
    std::string_view name() {
        const std::size_t start = pos_;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
            const bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
            if (!letter && !(other && pos_ > start)) break;
            ++pos_;
        }
        if (pos_ == start || pos_ >= text_.size() || text_[pos_] != '>') return {};
        return text_.substr(start, pos_++ - start);
    }

    // Passes text up to the next '<' that stands for itself; false at
    // anything else.
    bool plainText() {
        while ((pos_ = skipPlainBlocks(text_, pos_)) < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '<') return true;
            // Tab, line feed and bytes from 0x80 on read as they are.
            if (c != '\t' && c != '\n' && c < 0x80) return false;
            ++pos_;
        }
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0, head_ = 0;
    std::vector<std::string> columns_;
    std::vector<Tags> tags_;
    std::size_t rowCount_ = 0;
};

}  // namespace

std::string queryRequest(std::string_view sql) { return envelope("Query", "sql", sql); }

std::string accessRequest(std::string_view right) {
    return envelope("CheckAccess", "right", right);
}

std::optional<Error> readTable(std::string_view envelope, TableSink &sink, std::size_t mostColumns) {
    if (PlainTable plain; envelope.size() <= kMaxEnvelope && plain.check(envelope, mostColumns)) {
        if (sink.begin(plain.columns(), plain.rowCount())) plain.read(sink);
        return std::nullopt;
    }
    // Each row holds at most its columns' elements: an answer of more is
    // refused before the parser builds a tree for it.
    std::size_t mostElements = std::numeric_limits<std::size_t>::max();
    if (mostColumns != kAnyColumns && envelope.size() <= kMaxEnvelope) {
        const std::size_t rows = countElements(envelope, mostElements).rows;
        mostElements = kMostHeadElements + rows * (std::min(mostColumns, kMaxEnvelope) + 1);
    }
    pugi::xml_document doc;
    auto opened = openBody(doc, envelope, true, mostElements);
    if (auto *failure = std::get_if<Error>(&opened)) return std::move(*failure);
    auto response = std::get<pugi::xml_node>(opened);
    if (localName(response) != "QueryResponse")
        return error(Error::Shape, "expected QueryResponse, found " + std::string(localName(response)));

    // The layout first, so that the sink knows what comes before any value.
    std::vector<std::string> columns;
    // The first row's element names as written: a later name spelled the
    // same has the same local name, with no need to look for a prefix.
    std::vector<std::string> spelled;
    std::size_t rowCount = 0;
    for (auto row = response.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element) continue;
        if (localName(row) != "row")
            return error(Error::Shape, "unexpected element " + std::string(localName(row)) + " in QueryResponse");
        std::size_t column = 0;
        for (auto value = row.first_child(); value; value = value.next_sibling()) {
            if (value.type() != pugi::node_element) continue;
            if (rowCount == 0) {
                columns.emplace_back(localName(value));
                spelled.emplace_back(value.name());
            } else if (column >= columns.size() || (std::strcmp(value.name(), spelled[column].c_str()) != 0 &&
                                                    columns[column] != localName(value))) {
                return error(Error::Shape, "row " + std::to_string(rowCount + 1) +
                                          " does not have the columns of the first row");
            }
            ++column;
        }
        if (rowCount > 0 && column != columns.size())
            return error(Error::Shape, "row " + std::to_string(rowCount + 1) +
                                      " does not have the columns of the first row");
        if (column == 0) return error(Error::Shape, "row without values");
        ++rowCount;
    }
    if (!sink.begin(columns, rowCount)) return std::nullopt;

    std::string joined;   // a value of several pieces (text and CDATA)
    std::string decoded;  // a value that was base64
    for (auto row = response.first_child(); row; row = row.next_sibling()) {
        if (row.type() != pugi::node_element) continue;
        for (auto value = row.first_child(); value; value = value.next_sibling()) {
            if (value.type() != pugi::node_element) continue;
            std::string_view text;
            switch (valueOf(value, joined, decoded, text)) {
            case Text::Ok: break;
            case Text::HoldsElement:
                return error(Error::Shape, "value " + std::string(localName(value)) + " holds an element");
            case Text::BadEncoding:
                return error(Error::Shape, "value " + std::string(localName(value)) + " is not in a known encoding");
            }
            if (!sink.value(text)) return std::nullopt;
        }
    }
    return std::nullopt;
}

std::variant<Table, Error> parseTable(std::string_view envelope) {
    struct Keep final : TableSink {
        Table table;
        bool begin(const std::vector<std::string> &columns, std::size_t rowCount) override {
            table.columns = columns;
            table.rowCount = rowCount;
            table.values.reserve(columns.size() * rowCount);
            return true;
        }
        bool value(std::string_view text) override {
            table.values.emplace_back(text);
            return true;
        }
    } keep;
    if (std::optional<Error> failure = readTable(envelope, keep)) return std::move(*failure);
    return std::move(keep.table);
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

Error parseFault(std::string_view envelope) {
    pugi::xml_document doc;
    auto opened = openBody(doc, envelope, true);
    if (auto *fault = std::get_if<Error>(&opened)) return std::move(*fault);
    return error(Error::Shape,
                 "expected Fault, found " + std::string(localName(std::get<pugi::xml_node>(opened))));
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
    for (const std::string &column : columns)
        tags_.push_back({openTag(column), openBase64Tag(column), closeTag(column)});
    out_ += kTableOpen;
    out_ += kNamespace;
    out_ += kTableOpenEnd;
    head_ = out_.size();
}

void TableWriter::expect(std::size_t moreRows) {
    if (rowCount_ == 0 || moreRows == 0) return;
    // Room for that many more rows of the average size so far, and an eighth
    // more for rows that run longer.
    const std::size_t used = out_.size() - head_;
    out_.reserve(out_.size() + used / rowCount_ * moreRows / 8 * 9 + 4096);
}

void writeElement(std::string &out, std::string_view name, std::string_view text) {
    appendElement(out, name, text);
}

void TableWriter::writtenRow(const std::string_view *elements) {
    if (tags_.empty()) return;
    ++rowCount_;
    out_ += kRow;
    for (std::size_t c = 0; c < tags_.size(); ++c) out_ += elements[c];
    out_ += kRowEnd;
}

void TableWriter::row(const std::string_view *values) {
    if (tags_.empty()) return;
    ++rowCount_;
    out_ += kRow;
    for (std::size_t c = 0; c < tags_.size(); ++c)
        appendElement(out_, tags_[c].open, tags_[c].openBase64, tags_[c].close, values[c]);
    out_ += kRowEnd;
}

std::string TableWriter::finish() {
    out_ += kTableClose;
    out_ += kEnvelopeTail;
    return std::move(out_);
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

std::string faultResponse(const Fault &fault) {
    std::string out(kEnvelopeHead);
    out += "<soap:Fault>";
    appendElement(out, "faultcode", faultWord(fault.word).client ? "soap:Client" : "soap:Server");
    appendElement(out, "faultstring", fault.text());
    out += "<detail>";
    appendElement(out, kWordTag, fault.word);
    if (!fault.user.empty()) appendElement(out, kUserTag, fault.user);
    if (!fault.right.empty()) appendElement(out, kRightTag, fault.right);
    if (!fault.database.empty()) appendElement(out, kDatabaseTag, fault.database);
    if (!fault.ids.empty()) appendElement(out, kIdsTag, joinIds(fault.ids));
    out += "</detail></soap:Fault>";
    out += kEnvelopeTail;
    return out;
}

std::string joinIds(const std::vector<int> &ids) {
    std::string out;
    for (int id : ids) {
        if (!out.empty()) out += ',';
        out += std::to_string(id);
    }
    return out;
}

std::string Fault::text() const { return std::string(word).append(": ").append(message); }

std::string_view leadingWord(std::string_view faultString) {
    const std::size_t colon = faultString.find(": ");
    if (colon == 0 || colon == std::string_view::npos) return {};
    const std::string_view word = faultString.substr(0, colon);
    for (char c : word)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return {};
    return word;
}

}  // namespace soap
