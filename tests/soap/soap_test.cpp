#include "soap/soap.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

std::string wrap(const std::string &body) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<s:Body>" + body + "</s:Body></s:Envelope>";
}

soap::Table tableOf(std::variant<soap::Table, soap::Error> result) {
    if (const auto *error = std::get_if<soap::Error>(&result)) {
        ADD_FAILURE() << "error " << error->kind << ": " << error->code << " " << error->message;
        return {};
    }
    return std::get<soap::Table>(std::move(result));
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

TEST(SoapRequest, QueryAndAccessTextsSurviveTheEnvelope) {
    for (const char *text : kAwkwardTexts) {
        SCOPED_TRACE(text);
        auto query = soap::parseRequest(soap::queryRequest(text));
        ASSERT_TRUE(std::holds_alternative<soap::Request>(query));
        EXPECT_EQ(std::get<soap::Request>(query).op, soap::Request::Query);
        EXPECT_EQ(std::get<soap::Request>(query).argument, text);

        auto access = soap::parseRequest(soap::accessRequest(text));
        ASSERT_TRUE(std::holds_alternative<soap::Request>(access));
        EXPECT_EQ(std::get<soap::Request>(access).op, soap::Request::CheckAccess);
        EXPECT_EQ(std::get<soap::Request>(access).argument, text);
    }
}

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
        ASSERT_TRUE(std::holds_alternative<soap::Request>(parsed))
            << std::get<soap::Error>(parsed).message;
        EXPECT_EQ(std::get<soap::Request>(parsed).argument, c.sql);
    }
}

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

TEST(SoapRequest, NeverReadsExternalEntities) {
    const std::string envelope =
        "<?xml version=\"1.0\"?><!DOCTYPE Envelope [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<Envelope><Body><Query><sql>&xxe;</sql></Query></Body></Envelope>";
    auto parsed = soap::parseRequest(envelope);
    if (const auto *request = std::get_if<soap::Request>(&parsed)) {
        EXPECT_EQ(request->argument.find("root:"), std::string::npos) << request->argument;
    }
}

TEST(SoapTable, ValuesAndColumnOrderSurviveTheEnvelope) {
    const std::vector<std::string> columns = {"SRVRNAME", "ID", "TEXT"};
    std::vector<std::string> values;
    int id = 0;
    for (const char *text : kAwkwardTexts) {
        values.push_back("name" + std::to_string(id));
        values.push_back(std::to_string(id++));
        values.push_back(text);
    }
    const auto table = tableOf(soap::parseTable(soap::tableResponse(columns, values)));
    EXPECT_EQ(table.columns, columns);
    EXPECT_EQ(table.rowCount, std::size(kAwkwardTexts));
    EXPECT_EQ(table.values, values);
}

TEST(SoapTable, NoRowsIsAnEmptyTable) {
    const auto table = tableOf(soap::parseTable(soap::tableResponse({"ID"}, {})));
    EXPECT_EQ(table.rowCount, 0u);
    EXPECT_TRUE(table.values.empty());
}

TEST(SoapTable, EmptyElementsAreEmptyValues) {
    const auto table = tableOf(soap::parseTable(
        wrap("<QueryResponse><row><ID>1</ID><TEXT/></row><row><ID>2</ID><TEXT></TEXT></row></QueryResponse>")));
    EXPECT_EQ(table.rowCount, 2u);
    EXPECT_EQ(table.values, (std::vector<std::string>{"1", "", "2", ""}));
}

TEST(SoapTable, PackedValuesAreCStrings) {
    // Plain, escaped, split by CDATA, empty both ways, and after a CDATA value.
    auto parsed = soap::parsePackedTable(wrap(
        "<QueryResponse><row><A>plain</A><B>a &lt; b</B></row>"
        "<row><A>x<![CDATA[<y>]]>z</A><B/></row>"
        "<row><A></A><B><![CDATA[]]>w</B></row></QueryResponse>"));
    ASSERT_TRUE(std::holds_alternative<soap::PackedTable>(parsed));
    const auto &table = std::get<soap::PackedTable>(parsed);
    const std::vector<std::string> expected = {"plain", "a < b", "x<y>z", "", "", "w"};
    ASSERT_EQ(table.size(), expected.size());
    EXPECT_EQ(table.rowCount, 3u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table.value(i), expected[i]);
        EXPECT_STREQ(table.value(i).data(), expected[i].c_str()) << "value " << i;
    }
}

TEST(SoapTable, ANulInAValueReadsBackAsAReplacementCharacter) {
    // No XML document may carry a NUL; the writer puts U+FFFD in its place.
    soap::TableWriter writer({"ID", "TEXT"});
    const std::string_view row[] = {"1", std::string_view("a\0b\0", 4)};
    writer.row(row);
    const auto table = tableOf(soap::parseTable(writer.finish()));
    EXPECT_EQ(table.values, (std::vector<std::string>{"1", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"}));
}

TEST(SoapTable, RefusesAnswersOfTheWrongShape) {
    struct Case {
        const char *name;
        std::string envelope;
        soap::Error::Kind kind;
    } cases[] = {
        {"garbage", "HTTP/1.1 200 OK", soap::Error::Malformed},
        {"truncated", soap::tableResponse({"ID", "TEXT"}, {"1", "a", "2", "b"}).substr(0, 200),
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
        auto parsed = soap::parseTable(c.envelope);
        ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
        EXPECT_EQ(std::get<soap::Error>(parsed).kind, c.kind);
    }
}

TEST(SoapFault, ReachesTheReaderWithCodeAndMessage) {
    const std::string envelope = soap::faultResponse("soap:Client", "NotAuthorized: user 'a<b' may not");
    auto table = soap::parseTable(envelope);
    auto access = soap::parseAccess(envelope);
    for (const soap::Error *error : {std::get_if<soap::Error>(&table), std::get_if<soap::Error>(&access)}) {
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->kind, soap::Error::Fault);
        EXPECT_EQ(error->code, "soap:Client");
        EXPECT_EQ(error->message, "NotAuthorized: user 'a<b' may not");
    }
}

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
        {"a table", soap::tableResponse({"ID"}, {"1"}), soap::Error::Shape},
        {"garbage", "<<<", soap::Error::Malformed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = soap::parseAccess(c.envelope);
        if (const bool *granted = std::get_if<bool>(&c.expected)) {
            ASSERT_TRUE(std::holds_alternative<bool>(parsed));
            EXPECT_EQ(std::get<bool>(parsed), *granted);
        } else {
            ASSERT_TRUE(std::holds_alternative<soap::Error>(parsed));
            EXPECT_EQ(std::get<soap::Error>(parsed).kind, std::get<soap::Error::Kind>(c.expected));
        }
    }
}

}  // namespace
