/*
 * Checks the SOAP envelope code from both ends. Most tests build an envelope with the library's
 * own writers or by hand with wrap(), hand it to a parser, and compare the resulting variant with
 * an expected value or error kind. Shared lists of difficult texts run through requests, tables
 * and faults, so each kind of envelope meets the same bytes. Table tests also compare two reading
 * paths, straight from the writer's layout and through the XML parser, which must agree. The last
 * tests pin the limits on element counts and fault text length.
 */
#include "soap/soap.h"
#include "tests/support/tempdir.h"
#include "tests/soap/table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace {

// The body goes in as raw markup, unescaped, so a case can hold broken shapes, CDATA or character
// references that the real writers would not produce. The caller must escape any text that is
// meant literally. The elements inside carry no prefix or namespace, so these cases also depend on
// the parsers matching local names.
std::string wrap(const std::string &body) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body>" + body + "</s:Body></s:Envelope>";
}

// Unwraps a parse result for tests that expect a table. An error is recorded as a non-fatal
// failure with its kind, code and message, and an empty table is returned. The caller therefore
// keeps running, and a test expecting no rows still fails when the parse did.
soaptest::Table tableOf(std::variant<soaptest::Table, soap::Error> result) {
    if (const auto *error = std::get_if<soap::Error>(&result)) {
        ADD_FAILURE() << "error " << error->kind << ": " << error->code << " " << error->message;
        return {};
    }
    // The parameter was taken by value, so the table can be moved out of it instead of copying all
    // its strings.
    return std::get<soaptest::Table>(std::move(result));
}

// Texts that must come back byte for byte after a trip through an envelope.
const char *const kAwkwardTexts[] = {
    "SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 3 OR ID = 12)",
    "",
    "   ",
    "a < b && c > d",
    "quotes ' and \"",
    "line\r\nbreaks\rand\ttabs\n",
    "control \x01\x1f characters",
    "]]> and <![CDATA[ look-alikes",
    "&amp; is not an entity here",
    "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
};

// Sends each text through both request writers and back through the one parser. The op must differ
// while the argument stays the same, so a parser that mixed up the two operations would fail even
// though the text survived.
TEST(SoapRequest, QueryAndAccessTextsSurviveTheEnvelope) {
    for (const char *text : kAwkwardTexts) {
        SCOPED_TRACE(text);
        auto query = soap::parseRequest(soap::queryRequest(text));
        // std::get throws when the variant holds the other alternative, so the held type is
        // asserted first. ASSERT leaves the whole test at that point, while the EXPECT lines below
        // let the remaining texts run.
        ASSERT_TRUE(std::holds_alternative<soap::Request>(query));
        EXPECT_EQ(std::get<soap::Request>(query).op, soap::Request::Query);
        EXPECT_EQ(std::get<soap::Request>(query).argument, text);

        auto access = soap::parseRequest(soap::accessRequest(text));
        ASSERT_TRUE(std::holds_alternative<soap::Request>(access));
        EXPECT_EQ(std::get<soap::Request>(access).op, soap::Request::CheckAccess);
        EXPECT_EQ(std::get<soap::Request>(access).argument, text);
    }
}

// The expected SQL is what XML makes of the markup, not the raw characters. In the second case the
// CDATA wrapper and the comment vanish, &apos; and &#x27; both become a quote, &amp; becomes &,
// and &#233; becomes the two UTF-8 bytes C3 A9. Blanks between elements must not count as content
// either.
TEST(SoapRequest, ReadsEnvelopesOfOtherWritersByLocalName) {
    struct Case {
        const char *name, *envelope, *sql;
    } cases[] = {
        {"other prefixes",
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<SOAP-ENV:Header/><SOAP-ENV:Body><m:Query xmlns:m=\"urn:moncli:eventserver\">"
         "<m:sql>SELECT ID FROM TQCAT.EVNTSERVER</m:sql></m:Query></SOAP-ENV:Body></SOAP-ENV:Envelope>",
         "SELECT ID FROM TQCAT.EVNTSERVER"},
        {"cdata, entities and a comment",
         "<Envelope><Body><Query><sql>SELECT <![CDATA[ID]]> FROM <!-- x -->TQCAT.EVNTSERVER "
         "WHERE SRVRNAME = &apos;a&amp;b&apos; AND TEXT = &#x27;&#233;&#x27;</sql></Query></Body></Envelope>",
         "SELECT ID FROM TQCAT.EVNTSERVER WHERE SRVRNAME = 'a&b' AND TEXT = '\xC3\xA9'"},
        {"whitespace between elements",
         "<?xml version=\"1.0\"?>\n<Envelope>\n  <Body>\n    <Query>\n      <sql>SELECT * FROM TQCAT.EVNTSERVER</sql>\n"
         "    </Query>\n  </Body>\n</Envelope>\n",
         "SELECT * FROM TQCAT.EVNTSERVER"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soap::parseRequest(c.envelope);
        // The streamed message is evaluated only when the assertion fails, which is when the
        // variant does hold an Error. Evaluated on success, this std::get would throw.
        ASSERT_TRUE(std::holds_alternative<soap::Request>(parsed))
            << std::get<soap::Error>(parsed).message;
        EXPECT_EQ(std::get<soap::Request>(parsed).argument, c.sql);
    }
}

// Separates the error kinds. Malformed covers text that is not XML and also documents lacking
// Envelope or Body, while Shape means the envelope was found but its content is not a known
// request. A fault envelope counts as Shape here. The last case is all blanks, which is not XML,
// yet it must report TooLarge, so the size limit has to take precedence.
TEST(SoapRequest, RefusesWhatIsNotARequest) {
    struct Case {
        const char *name;
        std::string envelope;
        soap::Error::Kind kind;
    } cases[] = {
        {"not XML", "SELECT ID FROM TQCAT.EVNTSERVER", soap::Error::Malformed},
        {"truncated", soap::queryRequest("SELECT *").substr(0, 120), soap::Error::Malformed},
        {"empty", "", soap::Error::Malformed},
        {"no envelope", "<Body><Query><sql>x</sql></Query></Body>", soap::Error::Malformed},
        {"no body", "<Envelope><Header/></Envelope>", soap::Error::Malformed},
        {"empty body", wrap(""), soap::Error::Shape},
        {"unknown operation", wrap("<Delete><sql>x</sql></Delete>"), soap::Error::Shape},
        {"query without sql", wrap("<Query><text>x</text></Query>"), soap::Error::Shape},
        {"sql holding an element", wrap("<Query><sql>SELECT <b>ID</b></sql></Query>"), soap::Error::Shape},
        {"a fault is no request", soap::faultResponse("soap:Client", "x"), soap::Error::Shape},
        {"too large", std::string(soap::kMaxEnvelope + 1, ' '), soap::Error::TooLarge},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soap::parseRequest(c.envelope);
        ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
        EXPECT_EQ(std::get<soap::Error>(parsed).kind, c.kind);
        EXPECT_FALSE(std::get<soap::Error>(parsed).message.empty());
    }
}

// Two outcomes pass: the parser may refuse the document, or it may return a request whose argument
// lacks the file's content. The test fixes only that the entity's target never ends up in the SQL,
// so it stays valid whichever way the parser handles a DOCTYPE.
TEST(SoapRequest, NeverReadsExternalEntities) {
    const std::string envelope =
        "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<Envelope><Body><Query><sql>&xxe;</sql></Query></Body></Envelope>";
    auto parsed = soap::parseRequest(envelope);
    if (const auto *request = std::get_if<soap::Request>(&parsed)) {
        EXPECT_EQ(request->argument.find("root:"), std::string::npos) << request->argument;
    }
}

// The columns are not in alphabetical order, so a reader that sorted them would fail. Values are
// row-major: the first row is name0, 0 and the first text, the second name1, 1 and the next text.
TEST(SoapTable, ValuesAndColumnOrderSurviveTheEnvelope) {
    const std::vector<std::string> columns = {"SRVRNAME", "ID", "TEXT"};
    std::vector<std::string> values;
    int id = 0;
    for (const char *text : kAwkwardTexts) {
        values.push_back("name" + std::to_string(id));
        // The increment comes after both uses, so the name and the ID of one row carry the same
        // number.
        values.push_back(std::to_string(id++));
        values.push_back(text);
    }
    const auto table = tableOf(soaptest::readTable(soaptest::tableEnvelope(columns, values)));
    EXPECT_EQ(table.columns, columns);
    EXPECT_EQ(table.rowCount, std::size(kAwkwardTexts));
    EXPECT_EQ(table.values, values);
}

// With no values the helper's loop never calls row(), so the envelope is just an opened and
// finished response. That must read as success with zero rows, unlike a <row/> without values,
// which is refused as the wrong shape.
TEST(SoapTable, NoRowsIsAnEmptyTable) {
    const auto table = tableOf(soaptest::readTable(soaptest::tableEnvelope({"ID"}, {})));
    EXPECT_EQ(table.rowCount, 0u);
    EXPECT_TRUE(table.values.empty());
}

// Both spellings of an empty element must give a value of their own. Were <TEXT/> skipped, the
// first row would have one value and the second two, and all values after it would shift by one.
TEST(SoapTable, EmptyElementsAreEmptyValues) {
    const auto table = tableOf(soaptest::readTable(
        wrap("<QueryResponse><row><ID>1</ID><TEXT/></row><row><ID>2</ID><TEXT></TEXT></row></QueryResponse>")));
    EXPECT_EQ(table.rowCount, 2u);
    EXPECT_EQ(table.values, (std::vector<std::string>{"1", "", "2", ""}));
}

// One value may reach the reader as several pieces of character data: x, then <y> from CDATA, then
// z must join to x<y>z. An empty CDATA section adds nothing, so the last value is just w.
TEST(SoapTable, ValuesJoinTheirPiecesAndAreCStrings) {
    // Plain, escaped, split by CDATA, empty both ways, and after a CDATA value.
    auto parsed = soap::parseTable(wrap(
        "<QueryResponse><row><A>plain</A><B>a &lt; b</B></row>"
        "<row><A>x<![CDATA[<y>]]>z</A><B/></row>"
        "<row><A></A><B><![CDATA[]]>w</B></row></QueryResponse>"));
    ASSERT_TRUE(std::holds_alternative<soap::Table>(parsed));
    const auto &table = std::get<soap::Table>(parsed);
    const std::vector<std::string> expected = {"plain", "a < b", "x<y>z", "", "", "w"};
    // Three rows of two columns give six values. This is an ASSERT because the loop below indexes
    // expected by the table's own size.
    ASSERT_EQ(table.size(), expected.size());
    EXPECT_EQ(table.rowCount, 3u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table.value(i), expected[i]);
        // value(i) is a view, and here its data() is read as a C string. That works only if a NUL
        // follows each value directly. Without it the comparison would run on into whatever bytes
        // come next, even though the view itself compares equal.
        EXPECT_STREQ(table.value(i).data(), expected[i].c_str()) << "value " << i;
    }
}

// Values that XML cannot carry as text, and values on the edges of what it
// can: every one comes back byte for byte from the writer the server uses.
const std::string kNastyValues[] = {
    std::string("a\0b\0", 4),                   // NULs
    "escape \x1b[31m red",                        // a terminal control sequence
    "\x01\x02\x7f\x08",                             // C0 controls and DEL
    "\r\n\r",                                      // line ends a reader would normalise
    "bad \xff\xfe bytes",                          // never UTF-8
    "cut \xE2\x82",                                // a character cut short
    "over\xC0\xAF" "long",                         // an overlong '/'
    "\xED\xA0\x80 surrogate",                      // U+D800 spelled in UTF-8
    "\xF4\x90\x80\x80 past U+10FFFF",
    "\xEF\xBF\xBE and \xEF\xBF\xBF",                // U+FFFE, U+FFFF: not XML characters
    "\xC2\x85 and \xC2\x9F",                        // C1 controls: XML characters
    "\xEF\xBF\xBD \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",  // U+FFFD, an emoji, U+10FFFF
    "]]> &amp; <![CDATA[x]]>",
    "",
};

// Each value fills both columns of its own row, so a text and a base64 value each have an
// identical neighbour as well as a different one in the next row. The strings are compared as
// std::string, by length, because the first one contains NULs that would end a C string early.
TEST(SoapTable, EveryValueComesBackByteForByte) {
    std::vector<std::string> values;
    for (const std::string &value : kNastyValues) {
        values.push_back(value);
        values.push_back(value);  // written beside itself, a value may not leak into the next
    }
    const auto table = tableOf(soaptest::readTable(soaptest::tableEnvelope({"TEXT", "PORT"}, values)));
    ASSERT_EQ(table.values.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(table.values[i], values[i]) << "value " << i;
}

// Pins where the writer switches encoding. Tab, line feed and carriage return stay text, as does
// valid UTF-8. ESC, NUL, a lone lead byte C3 and U+FFFE cannot stand in XML 1.0 text, so those
// values go out as base64 with the enc attribute.
TEST(SoapTable, OnlyTextThatXmlCannotCarryIsBase64) {
    struct Case {
        std::string value;
        bool base64;
    } cases[] = {
        {"plain", false},       {"tab\tand\nline", false}, {"\r", false},
        {"caf\xC3\xA9", false}, {"\x1b", true},            {std::string(1, '\0'), true},
        {"\xC3", true},         {"\xEF\xBF\xBE", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        const std::string envelope = soaptest::tableEnvelope({"TEXT"}, {c.value});
        EXPECT_EQ(envelope.find("<TEXT enc=\"base64\">") != std::string::npos, c.base64) << envelope;
    }
    // The exact encoded form: the bytes 1B 5B 30 become G1sw, and the remaining 6D becomes bQ with
    // two padding signs.
    EXPECT_NE(soaptest::tableEnvelope({"TEXT"}, {"\x1b[0m"}).find("<TEXT enc=\"base64\">G1swbQ==</TEXT>"),
              std::string::npos);
}

// Long values are checked sixteen bytes at a time: one character of each
// kind at every position of values around one, two and three blocks long
// still decides between text and base64, and still reads back exactly.
TEST(SoapTable, EveryPositionOfALongValueIsChecked) {
    struct Kind {
        std::string character;
        bool base64;
        const char *written;  // how it shows when it goes out as text
    } kinds[] = {
        {"&", false, "&amp;"},        {"<", false, "&lt;"},   {">", false, "&gt;"},
        {"\r", false, "&#13;"},       {"\t", false, "\t"},    {"\n", false, "\n"},
        {"\xC3\xA9", false, "\xC3\xA9"}, {"\x1b", true, ""},   {std::string(1, '\0'), true, ""},
        {"\x7f", false, "\x7f"},      {"\xff", true, ""},     {"\xEF\xBF\xBE", true, ""},
    };
    // The lengths sit just below, on and just above the multiples of sixteen, so the special
    // character falls within full blocks, in the short tail after them, and in values too short
    // for a single block.
    for (std::size_t length : {15u, 16u, 17u, 31u, 32u, 33u, 48u}) {
        for (const Kind &kind : kinds) {
            // The bound keeps the whole character inside the value. With length 17 and the three
            // bytes of U+FFFE, at runs from 0 to 14. At 14 the character covers bytes 14 to 16 and
            // so straddles the border between the first block and the tail.
            for (std::size_t at = 0; at + kind.character.size() <= length; ++at) {
                std::string value(length, 'a');
                value.replace(at, kind.character.size(), kind.character);
                // Some values hold NULs, control bytes or invalid UTF-8, so the trace prints them
                // in escaped form.
                SCOPED_TRACE(::testing::PrintToString(value));
                const std::string envelope = soaptest::tableEnvelope({"TEXT"}, {value});
                EXPECT_EQ(envelope.find("<TEXT enc=\"base64\">") != std::string::npos, kind.base64);
                if (!kind.base64) {
                    std::string written(length, 'a');
                    // Replaces the same number of a's as above, but with the escaped spelling, so
                    // the text may grow. An & at position 3 of 15 gives aaa&amp; followed by
                    // eleven a's.
                    written.replace(at, kind.character.size(), kind.written);
                    EXPECT_NE(envelope.find("<TEXT>" + written + "</TEXT>"), std::string::npos) << envelope;
                }
                EXPECT_EQ(tableOf(soaptest::readTable(envelope)).values, std::vector<std::string>{value});
            }
        }
    }
}

// The alternative held in expected selects the check: a string means the cell decodes to it, a
// Kind means refusal. Blanks and line ends inside base64 are skipped, so the folded case still
// gives ESC[0m. G1swb leaves one character over after a full group of four, which encodes no whole
// byte. An unknown enc value is refused, while an unrelated attribute is ignored.
TEST(SoapTable, ReadsBase64FromOtherWriters) {
    struct Case {
        const char *name, *body;
        std::variant<std::string, soap::Error::Kind> expected;
    } cases[] = {
        {"folded lines", "<TEXT enc=\"base64\">\n  G1sw\r\n  bQ==\n</TEXT>", std::string("\x1b[0m")},
        {"in CDATA", "<TEXT enc=\"base64\"><![CDATA[AAE=]]></TEXT>", std::string("\0\x01", 2)},
        {"empty", "<TEXT enc=\"base64\"/>", std::string()},
        {"not base64", "<TEXT enc=\"base64\">G1s*bQ==</TEXT>", soap::Error::Shape},
        {"cut short", "<TEXT enc=\"base64\">G1swb</TEXT>", soap::Error::Shape},
        {"unknown encoding", "<TEXT enc=\"hex\">1b</TEXT>", soap::Error::Shape},
        {"other attributes", "<TEXT lang=\"en\">as written</TEXT>", std::string("as written")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soaptest::readTable(wrap(std::string("<QueryResponse><row>") + c.body + "</row></QueryResponse>"));
        if (const auto *value = std::get_if<std::string>(&c.expected)) {
            const auto table = tableOf(std::move(parsed));
            EXPECT_EQ(table.values, std::vector<std::string>{*value});
        } else {
            ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
            EXPECT_EQ(std::get<soap::Error>(parsed).kind, std::get<soap::Error::Kind>(c.expected));
        }
    }
}

// The texts that no XML document can hold literally must survive outside tables too. For faults
// the table reader is used on purpose: it has to recognise a Fault where it expected rows, and
// return its message unchanged.
TEST(SoapEnvelope, RequestsAndFaultsCarryEveryTextByteForByte) {
    for (const std::string &text : kNastyValues) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto query = soap::parseRequest(soap::queryRequest(text));
        ASSERT_TRUE(std::holds_alternative<soap::Request>(query));
        EXPECT_EQ(std::get<soap::Request>(query).argument, text);

        auto fault = soaptest::readTable(soap::faultResponse("soap:Client", text));
        ASSERT_TRUE(std::holds_alternative<soap::Error>(fault));
        EXPECT_EQ(std::get<soap::Error>(fault).kind, soap::Error::Fault);
        EXPECT_EQ(std::get<soap::Error>(fault).message, text);
    }
}

// The exit status of `command` run by the shell with `text` in a file named
// by $FILE.
int runOn(const std::string &command, const std::string &text) {
    const test_support::TempDir dir;
    const std::string path = dir.file("envelope.xml");
    test_support::writeFile(path, text);
    return std::system(("FILE=" + path + "; " + command).c_str());
}

// Two independent XML 1.0 parsers accept every envelope that carries the
// nasty values: xmllint (libxml2) and Python's minidom (expat).
TEST(SoapEnvelope, OtherXmlParsersAcceptEveryEnvelope) {
    std::vector<std::string> values(std::begin(kNastyValues), std::end(kNastyValues));
    std::string joined;
    // Joined into one string, the values contain NULs and broken UTF-8 next to ordinary text and
    // markup, so a single request or fault has to carry them all at once. The fault case uses the
    // string as its code as well.
    for (const std::string &value : values) joined += value;
    const std::pair<const char *, std::string> envelopes[] = {
        {"table", soaptest::tableEnvelope({"TEXT"}, values)},
        {"query", soap::queryRequest(joined)},
        {"access", soap::accessRequest(joined)},
        {"fault", soap::faultResponse(joined, joined)},
    };
    for (const auto &[name, envelope] : envelopes) {
        SCOPED_TRACE(name);
        EXPECT_EQ(runOn("xmllint --noout \"$FILE\"", envelope), 0) << envelope;
        EXPECT_EQ(runOn("python3 -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.stdin)' < \"$FILE\"",
                        envelope),
                  0)
            << envelope;
    }
    // The checks themselves refuse what an earlier writer sent: a character
    // reference to ESC.
    const std::string refused = wrap("<QueryResponse><row><TEXT>&#27;</TEXT></row></QueryResponse>");
    // A nonzero status also comes back when a tool is not installed. These checks mean something
    // only together with the loop above, which needs status 0 from the same tools. The complaint
    // is expected here, so stderr is discarded.
    EXPECT_NE(runOn("xmllint --noout \"$FILE\" 2>/dev/null", refused), 0);
    EXPECT_NE(runOn("python3 -c 'import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.stdin)' < \"$FILE\" 2>/dev/null",
                    refused),
              0);
}

// The first row sets the column names and their order, and each later row must repeat them
// exactly. A missing, extra or swapped column is therefore an error instead of a value landing
// under the wrong name. Anything else beside the rows, or an element inside a value, is refused
// too.
TEST(SoapTable, RefusesAnswersOfTheWrongShape) {
    struct Case {
        const char *name;
        std::string envelope;
        soap::Error::Kind kind;
    } cases[] = {
        {"garbage", "HTTP/1.1 200 OK", soap::Error::Malformed},
        {"truncated", soaptest::tableEnvelope({"ID", "TEXT"}, {"1", "a", "2", "b"}).substr(0, 200),
         soap::Error::Malformed},
        {"wrong response", soap::accessResponse(true), soap::Error::Shape},
        {"row missing a column",
         wrap("<QueryResponse><row><ID>1</ID><TEXT>a</TEXT></row><row><ID>2</ID></row></QueryResponse>"),
         soap::Error::Shape},
        {"row with an extra column",
         wrap("<QueryResponse><row><ID>1</ID></row><row><ID>2</ID><TEXT>b</TEXT></row></QueryResponse>"),
         soap::Error::Shape},
        {"columns in another order",
         wrap("<QueryResponse><row><ID>1</ID><TEXT>a</TEXT></row><row><TEXT>b</TEXT><ID>2</ID></row></QueryResponse>"),
         soap::Error::Shape},
        {"row without values", wrap("<QueryResponse><row/></QueryResponse>"), soap::Error::Shape},
        {"stray element", wrap("<QueryResponse><row><ID>1</ID></row><total>1</total></QueryResponse>"),
         soap::Error::Shape},
        {"nested value", wrap("<QueryResponse><row><ID><i>1</i></ID></row></QueryResponse>"),
         soap::Error::Shape},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soaptest::readTable(c.envelope);
        ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
        EXPECT_EQ(std::get<soap::Error>(parsed).kind, c.kind);
    }
}

// The same envelope with a line end after the XML declaration: the same
// document to any XML reader, but no longer the writer's own layout, so the
// host reads it through the XML parser.
std::string throughTheParser(const std::string &envelope) {
    const std::size_t declarationEnd = envelope.find("?>");
    if (declarationEnd == std::string::npos) return envelope;
    // Appended piece by piece: GCC 12 at -O3 misreads an insert here as an
    // overlapping copy (-Wrestrict).
    std::string out;
    out.reserve(envelope.size() + 1);
    // The last append takes a std::string and a position, so it copies from there to the end.
    // Given a char pointer instead, the same number would mean a count.
    out.append(envelope, 0, declarationEnd + 2).append(1, '\n').append(envelope, declarationEnd + 2);
    return out;
}

// What a table reader was handed, and whether every value viewed the
// envelope itself (read where it lies, without a copy).
struct Seen final : soap::TableSink {
    explicit Seen(std::string_view envelope) : envelope(envelope) {}
    bool begin(const std::vector<std::string> &c, std::size_t rows) override {
        columns = c;
        rowCount = rows;
        return true;
    }
    bool value(std::string_view text) override {
        values.emplace_back(text);
        // Once false, inPlace stays false, so a single copied value is enough to show. An empty
        // value also clears it, because an empty view may point nowhere and proves nothing about
        // where it was read.
        inPlace = inPlace && !text.empty() && text.data() >= envelope.data() &&
                  text.data() + text.size() <= envelope.data() + envelope.size();
        return true;
    }
    std::string_view envelope;
    std::vector<std::string> columns, values;
    std::size_t rowCount = 0;
    bool inPlace = true;
};

// The host reads the writer's own layout without an XML document, straight
// from the envelope; anything else, however close, goes to the XML parser.
// Either way the table must be what XML says it is.
TEST(SoapTable, TheWritersLayoutReadsAsTheXmlParserReadsIt) {
    const std::vector<std::string> columns = {"ID", "TEXT"};
    const std::vector<std::string> written = {"1", "one", "2", "two\tlines\n", "3", "caf\xC3\xA9"};
    const std::string plain = soaptest::tableEnvelope(columns, written);
    // Replaces only the first match, so an edit of </row><row> touches the border between rows one
    // and two. If the text is not found, a failure is recorded and the envelope stays as written.
    // Otherwise a change in the writer's layout could turn a case into a second copy of the plain
    // one.
    auto edited = [&](std::string_view from, std::string_view to) {
        std::string text = plain;
        const std::size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
        return text;
    };
    // The values as written, but for the one at `i`.
    auto except = [&](std::size_t i, std::string value) {
        std::vector<std::string> values = written;
        values[i] = std::move(value);
        return values;
    };
    // The expected values follow XML's rules: &#101; is the letter e, a raw CR LF is read as a
    // single line feed, and b25l is base64 for one. Content after the closing envelope tag does
    // not spoil the table, but it does rule out reading in place.
    struct Case {
        const char *name;
        std::string envelope;
        bool inPlace;  // the writer's layout, every value read where it lies
        std::vector<std::string> values;  // empty: the reader refuses it
    } cases[] = {
        {"as written", plain, true, written},
        {"a reference", edited("one", "o&lt;n&#101;"), false, except(1, "o<ne")},
        {"a raw '>'", edited("one", "o>ne"), false, except(1, "o>ne")},
        {"a raw CR LF", edited("two\tlines\n", "two\r\n"), false, except(3, "two\n")},
        {"CDATA", edited("one", "o<![CDATA[<n>]]>e"), false, except(1, "o<n>e")},
        {"a comment between rows", edited("</row><row>", "</row><!-- x --><row>"), false, written},
        {"blanks between elements", edited("<row><ID>1</ID>", "<row>\n  <ID>1</ID>\n  "), false,
         written},
        {"base64", edited("<TEXT>one</TEXT>", "<TEXT enc=\"base64\">b25l</TEXT>"), false, written},
        {"a prefixed name", edited("<ID>2</ID>", "<m:ID xmlns:m=\"urn:x\">2</m:ID>"), false, written},
        {"a self-closed value", edited("<TEXT>one</TEXT>", "<TEXT/>"), false, except(1, "")},
        {"another column in a later row", edited("<TEXT>two", "<NOTE>two"), false, {}},
        {"a missing end tag", edited("</TEXT></row><row><ID>3", "</row><row><ID>3"), false, {}},
        {"a NUL in a value", edited("one", std::string("o\0e", 3)), false, {}},
        {"an element after the envelope", plain + "<x/>", false, written},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen seen(c.envelope);
        const std::optional<soap::Error> failure = soap::readTable(c.envelope, seen);
        const auto parsed = soaptest::readTable(throughTheParser(c.envelope));
        if (c.values.empty()) {
            ASSERT_TRUE(failure.has_value());
            ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
            EXPECT_EQ(failure->kind, std::get<soap::Error>(parsed).kind);
            // After a refusal nothing the sink collected is compared: only the error kinds have to
            // match.
            continue;
        }
        ASSERT_FALSE(failure.has_value()) << failure->message;
        EXPECT_EQ(seen.columns, columns);
        EXPECT_EQ(seen.rowCount, 3u);
        EXPECT_EQ(seen.values, c.values);
        EXPECT_EQ(seen.inPlace, c.inPlace);
        const auto table = tableOf(parsed);
        EXPECT_EQ(table.columns, seen.columns);
        EXPECT_EQ(table.values, seen.values);
    }
    // No rows, and a sink that stops: the writer's layout too.
    const std::string empty = soaptest::tableEnvelope(columns, {});
    Seen none(empty);
    EXPECT_FALSE(soap::readTable(empty, none).has_value());
    EXPECT_EQ(none.rowCount, 0u);
    EXPECT_TRUE(none.columns.empty());
    struct Stop final : soap::TableSink {
        bool begin(const std::vector<std::string> &, std::size_t) override { return true; }
        // Answers true for the first two values and false at the third. The reader must then stop
        // at once, leaving the other three of the six undelivered, and must not report the stop as
        // an error.
        bool value(std::string_view) override { return ++taken < 3; }
        int taken = 0;
    } stop;
    EXPECT_FALSE(soap::readTable(plain, stop).has_value());
    EXPECT_EQ(stop.taken, 3);
}

TEST(SoapFault, ReachesTheReaderWithCodeAndMessage) {
    const std::string envelope = soap::faultResponse("soap:Client", "NotAuthorized: user 'a<b' may not");
    auto table = soaptest::readTable(envelope);
    auto access = soap::parseAccess(envelope);
    const soap::Error fault = soap::parseFault(envelope);
    // The same fault has to look alike through all three readers. std::get_if gives null when a
    // reader returned a table or a grant instead, so the pointer is asserted before it is
    // followed.
    for (const soap::Error *error : std::initializer_list<const soap::Error *>{
             std::get_if<soap::Error>(&table), std::get_if<soap::Error>(&access), &fault}) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, soap::Error::Fault);
        EXPECT_EQ(error->code, "soap:Client");
        EXPECT_EQ(error->message, "NotAuthorized: user 'a<b' may not");
    }
}

// parseFault returns an Error in every case, and its kind tells whether a Fault was there. A valid
// answer without one gives Shape, and a document that breaks off gives Malformed. Callers must
// look at the kind before using the code or message.
TEST(SoapFault, AnEnvelopeWithoutOneSaysWhy) {
    EXPECT_EQ(soap::parseFault(soap::accessResponse(true)).kind, soap::Error::Shape);
    EXPECT_EQ(soap::parseFault(soaptest::tableEnvelope({"ID"}, {"1"})).kind, soap::Error::Shape);
    EXPECT_EQ(soap::parseFault("<soap:Envelope").kind, soap::Error::Malformed);
    EXPECT_EQ(soap::parseFault(soap::faultResponse("soap:Server", std::string("Busy: \x1b[0m"))).message,
              "Busy: \x1b[0m");
}

// The facts of a Fault travel in its detail, every text byte for byte; a
// Fault without detail (another server's) still has the word its
// faultstring opens with.
TEST(SoapFault, CarriesItsWordAndFactsApartFromItsText) {
    soap::Fault sent(soap::word::kNotAuthorized, "user 'al\x1b[2Jice' may not edit", {});
    sent.user = "al\x1b[2Jice";
    sent.right = "edit";
    sent.database = "/srv/events <1>.db";
    const soap::Error read = soap::parseFault(soap::faultResponse(sent));
    ASSERT_EQ(read.kind, soap::Error::Fault);
    EXPECT_EQ(read.code, "soap:Client");
    EXPECT_EQ(read.message, "NotAuthorized: user 'al\x1b[2Jice' may not edit");
    EXPECT_EQ(read.fault.word, "NotAuthorized");
    EXPECT_EQ(read.fault.message, "user 'al\x1b[2Jice' may not edit");
    EXPECT_EQ(read.fault.user, sent.user);
    EXPECT_EQ(read.fault.right, "edit");
    EXPECT_EQ(read.fault.database, sent.database);
    EXPECT_TRUE(read.fault.ids.empty());

    // The word, not the sentence: a text that says nothing of it changes nothing.
    const soap::Error ids = soap::parseFault(soap::faultResponse(soap::Fault(soap::word::kNotFound, "gone", {7, 0, 999})));
    EXPECT_EQ(ids.code, "soap:Client");
    EXPECT_EQ(ids.fault.word, "NotFound");
    EXPECT_EQ(ids.fault.ids, (std::vector<int>{7, 0, 999}));
    EXPECT_EQ(soap::parseFault(soap::faultResponse(soap::Fault(soap::word::kDatabaseBusy, "x"))).code, "soap:Server");

    // With only a faultstring to go by, the word is what stands before a colon and a blank,
    // provided it is a single non-empty word. Exists: 12 splits into Exists and 12. If the blank
    // is missing, the part before the colon holds a blank, or nothing precedes it, the word stays
    // empty and the message keeps the whole text.
    struct Case {
        const char *faultString;
        const char *word;
        const char *message;
    } cases[] = {
        {"Exists: 12", "Exists", "12"},
        {"ExistsNot: 12", "ExistsNot", "12"},
        {"database is locked", "", "database is locked"},
        {"Not Authorized: x", "", "Not Authorized: x"},
        {": x", "", ": x"},
        {"Busy:no space", "", "Busy:no space"},
    };
    for (const Case &c : cases) {
        const soap::Error e = soap::parseFault(soap::faultResponse("soap:Client", c.faultString));
        EXPECT_EQ(e.fault.word, c.word) << c.faultString;
        EXPECT_EQ(e.fault.message, c.message) << c.faultString;
    }
}

// Only the two answers of the real writer count as a grant or a refusal. A value such as yes, or a
// missing granted element, is an error and not a refusal, so a caller can tell a denied right from
// an answer it could not read.
TEST(SoapAccess, ReadsTheGrant) {
    struct Case {
        const char *name;
        std::string envelope;
        std::variant<bool, soap::Error::Kind> expected;
    } cases[] = {
        {"granted", soap::accessResponse(true), true},
        {"refused", soap::accessResponse(false), false},
        {"other word", wrap("<CheckAccessResponse><granted>yes</granted></CheckAccessResponse>"),
         soap::Error::Shape},
        {"no grant", wrap("<CheckAccessResponse/>"), soap::Error::Shape},
        {"a table", soaptest::tableEnvelope({"ID"}, {"1"}), soap::Error::Shape},
        {"garbage", "<<<", soap::Error::Malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soap::parseAccess(c.envelope);
        // Tests whether a bool is expected, not whether it is true: for the refused case the
        // pointer is set and points to false.
        if (const bool *granted = std::get_if<bool>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<bool>(parsed));
            EXPECT_EQ(std::get<bool>(parsed), *granted);
        } else {
            ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
            EXPECT_EQ(std::get<soap::Error>(parsed).kind, std::get<soap::Error::Kind>(c.expected));
        }
    }
}

// A table writer takes a row whose values are empty views without storage,
// as a NULL column reads.
// Found by the server fuzz target: the empty values reached memcpy with a
// null source, which is undefined even for zero bytes.
TEST(TableWriter, TakesEmptyValuesWithoutStorage) {
    const std::vector<std::string> columns = {"ID", "TEXT", "PORT"};
    soap::TableWriter writer(columns);
    // A default string_view has a null data() and size 0. row() is given the array without a
    // length, so each array needs exactly one view per column, three here. A row of nothing but
    // empty views must still produce its three values.
    const std::string_view none[] = {std::string_view(), std::string_view(), std::string_view()};
    const std::string_view some[] = {"7", std::string_view(), "a&b"};
    writer.row(none);
    writer.row(some);
    auto read = soaptest::readTable(writer.finish());
    const auto *table = std::get_if<soaptest::Table>(&read);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->values, (std::vector<std::string>{"", "", "", "7", "", "a&b"}));
}

// Envelopes of more elements than their content can hold are refused before
// a tree is built (a few KB deflated can carry millions); a '<' inside a
// comment, CDATA or a processing instruction opens no element.
TEST(SoapBounds, ElementsBeyondWhatTheContentHoldsAreRefusedBeforeParsing) {
    std::string flood;
    for (int i = 0; i < 40; ++i) flood += "<a/>";
    std::string many = soap::queryRequest("SELECT * FROM TQCAT.EVNTSERVER");
    // Forty empty elements add only 160 bytes, far below the size limit, so the refusal has to
    // come from counting elements. The insert relies on the writer's soap: prefix. If the tag were
    // not found, std::string::insert would throw.
    many.insert(many.find("</soap:Body>"), flood);
    auto refused = soap::parseRequest(many);
    ASSERT_TRUE(std::holds_alternative<soap::Error>(refused));
    EXPECT_EQ(std::get<soap::Error>(refused).kind, soap::Error::TooLarge);

    // Here 83 look-alike tags, more than twice the number refused above, sit where they open no
    // element: 40 in a comment, 3 in a processing instruction and 40 in CDATA. A count that merely
    // looked for < would refuse this request.
    std::string quoted = soap::queryRequest("SELECT * FROM TQCAT.EVNTSERVER");
    std::string hidden = "<!--";
    for (int i = 0; i < 40; ++i) hidden += "<a/>";
    hidden += "--><?pi <a/><a/><a/>?>";
    quoted.insert(quoted.find("<soap:Body>"), hidden);
    std::string cdata = "<![CDATA[";
    for (int i = 0; i < 40; ++i) cdata += "<a/>";
    cdata += "]]>";
    quoted.insert(quoted.find("</sql>"), cdata);
    auto read = soap::parseRequest(quoted);
    ASSERT_TRUE(std::holds_alternative<soap::Request>(read)) << std::get<soap::Error>(read).message;
    // The CDATA was placed inside the sql element, so its tags become literal text of the
    // argument. The SQL is 30 characters long, and the first <a/> brings it to 34.
    EXPECT_EQ(std::get<soap::Request>(read).argument.substr(0, 34), "SELECT * FROM TQCAT.EVNTSERVER<a/>");

    // A table may hold its rows of at most the columns asked for, however many rows.
    std::vector<std::string> values;
    for (int i = 0; i < 3000; ++i) values.push_back(std::to_string(i));
    const std::string table = soaptest::tableEnvelope({"ID", "SRVRNAME", "SRVRTYPE"}, values);
    struct Keep final : soap::TableSink {
        std::size_t values = 0;
        bool begin(const std::vector<std::string> &, std::size_t) override { return true; }
        bool value(std::string_view) override { return ++values > 0; }
    };
    // The 3000 values make 1000 rows of three columns. The second envelope has a blank before its
    // first row, which takes it off the writer's layout, so both reading paths are held to the
    // same column limit.
    for (const std::string &envelope : {table, [&] {  // the same read by the XML parser
             std::string spaced = table;
             spaced.insert(spaced.find("<row>"), " ");
             return spaced;
         }()}) {
        Keep keep;
        EXPECT_FALSE(soap::readTable(envelope, keep, 3).has_value());
        EXPECT_EQ(keep.values, values.size());
        Keep fewer;
        // With a limit of two columns the three-column table is refused, and the sink must not
        // have received a single value by then. A caller never has to undo a partly delivered
        // table.
        const std::optional<soap::Error> narrow = soap::readTable(envelope, fewer, 2);
        ASSERT_TRUE(narrow.has_value());
        EXPECT_EQ(narrow->kind, soap::Error::TooLarge);
        EXPECT_EQ(fewer.values, 0u);
    }
    // One row of many empty elements.
    std::string wide = soaptest::tableEnvelope({"ID"}, {"1"});
    std::string empties;
    for (int i = 0; i < 10000; ++i) empties += "<a/>";
    // One row now holds 10001 elements against a limit of seven columns. The number of rows gives
    // no hint of this, so the bound has to apply to the content of a single row as well.
    wide.insert(wide.find("</row>"), empties);
    Keep none;
    const std::optional<soap::Error> refusedWide = soap::readTable(wide, none, 7);
    ASSERT_TRUE(refusedWide.has_value());
    EXPECT_EQ(refusedWide->kind, soap::Error::TooLarge);
    EXPECT_EQ(none.values, 0u);
}

// A Fault's texts reach the reader cut to a few KB, with a note of the rest.
TEST(SoapBounds, AHugeFaultTextIsCutWithANote) {
    const std::string text = "Busy: " + std::string(1u << 20, 'x');
    const soap::Error fault = soap::parseFault(soap::faultResponse("soap:Server", text));
    ASSERT_EQ(fault.kind, soap::Error::Fault);
    EXPECT_EQ(fault.message.substr(0, 4096), text.substr(0, 4096));
    // The text is 6 + 1048576 = 1048582 bytes long. After the first 4096 the note must therefore
    // say that 1044486 more bytes are not shown: it counts what was left out, not the total.
    EXPECT_EQ(fault.message.substr(4096), " [... " + std::to_string(text.size() - 4096) + " more bytes not shown]");
    // Cut on a character's boundary.
    const std::string wide = std::string(4095, 'w') + "\xE2\x9C\x93" + std::string(5000, 'w');
    const std::string cut = soap::parseFault(soap::faultResponse("soap:Server", wide)).message;
    EXPECT_EQ(cut.substr(0, cut.find(" [")), std::string(4095, 'w'));
    const std::string small = "Busy: the database is locked";
    EXPECT_EQ(soap::parseFault(soap::faultResponse("soap:Server", small)).message, small);
}

}  // namespace
