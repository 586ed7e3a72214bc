// The response parser, message display and table output, called through the
// C interface that modules see.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "host/vieweventdest.h"
#include "moncli/codes.h"
#include "moncli/host.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

namespace {

const std::string kEnvelopeStart =
    "<?xml version='1.0'?><soap:Envelope xmlns:soap='http://schemas.xmlsoap.org/soap/envelope/'>"
    "<soap:Body><QueryResponse xmlns='urn:moncli:eventserver'>";
const std::string kEnvelopeEnd = "</QueryResponse></soap:Body></soap:Envelope>";

// The rows go in as they are, without escaping, so a case can supply entities, CDATA or
// deliberately broken markup.
std::string envelope(const std::string &rows) { return kEnvelopeStart + rows + kEnvelopeEnd; }

// The outputs start at -1, a value no test expects, so a call that leaves its status or row count
// unset cannot pass unnoticed.
struct Parsed {
    int status = -1;
    int rowCount = -1;
    std::vector<std::string> values;
    bool valuesNull = false;
};

// Makes the C call and takes over what it hands out: the cells are copied into strings, then each
// cell and finally the array is released with free(), as a module calling the interface must do.
Parsed parse(const std::string &response, int columns) {
    Parsed p;
    char **values = reinterpret_cast<char **>(0x1);  // must be overwritten on every path
    p.status = parseSoapResponseIntoArray(response.c_str(), &p.rowCount, columns, &values);
    p.valuesNull = values == nullptr;
    if (values != nullptr) {
        // The array is flat and runs row by row, so two rows of three columns are six cells. Empty
        // cells must be empty strings and not null, because each pointer is turned into a
        // std::string.
        for (int i = 0; i < p.rowCount * columns; ++i) {
            p.values.emplace_back(values[i]);
            std::free(values[i]);
        }
        std::free(values);
    }
    return p;
}

// Both spellings of an empty element, <TEXT/> and <TEXT></TEXT>, give an empty string and still
// fill their column. Markup inside CDATA is plain text, and its trailing blank is kept.
TEST(ParseResponse, ResolvesEntitiesAndCdataAndKeepsEmptyValues) {
    Parsed p = parse(envelope("<row><ID>3</ID><NAME>A &amp; B &lt;x&gt;</NAME><TEXT/></row>"
                              "<row><ID>4</ID><NAME><![CDATA[<raw> & ]]></NAME><TEXT></TEXT></row>"),
                     3);
    ASSERT_EQ(p.status, moncli::kParseOk);
    EXPECT_EQ(p.rowCount, 2);
    EXPECT_EQ(p.values, (std::vector<std::string>{"3", "A & B <x>", "", "4", "<raw> & ", ""}));
}

// A round trip through the server's own table writer. The values are ones that need care in XML:
// quotes, the end mark of a CDATA section, an empty value and a two-byte UTF-8 character.
TEST(ParseResponse, ReadsWhatTheServerWrites) {
    std::vector<std::string> columns = {"ID", "SRVRNAME", "TEXT"};
    std::vector<std::string> values = {"1", "quotes \" and ' and ]]>", "", "2", "\xc3\xbc", "x"};
    Parsed p = parse(soaptest::tableEnvelope(columns, values), 3);
    ASSERT_EQ(p.status, moncli::kParseOk);
    EXPECT_EQ(p.values, values);
}

// Whatever the failure, the row count is 0 and the array pointer null, so a caller has nothing to
// release. This matters most when a later row fails: the first row's cells have been read by then
// and must not leak out as a partial result.
TEST(ParseResponse, FailsWithoutHandingOutAnything) {
    struct Case { std::string response; int columns; int status; };
    const Case cases[] = {
        {"<not xml", 3, moncli::kParseMalformed},
        {"", 3, moncli::kParseMalformed},
        {envelope("<row><ID>1</ID><NAME>a</NAME>"), 2, moncli::kParseMalformed},  // truncated
        {soap::faultResponse("soap:Server", "database is locked"), 3, moncli::kParseFault},
        {envelope("<row><ID>1</ID><NAME>a</NAME></row>"), 3, moncli::kParseShape},  // too narrow
        {envelope("<row><ID>1</ID><NAME>a</NAME><TEXT/><X/></row>"), 3, moncli::kParseShape},
        {envelope("<row><ID>1</ID><NAME>a</NAME></row><row><ID>2</ID></row>"), 2,
         moncli::kParseShape},  // rows of different widths
        // A value that cannot be read after others were handed to the array.
        {envelope("<row><ID>1</ID><NAME>a</NAME></row><row><ID>2</ID><NAME enc=\"base64\">!!</NAME></row>"), 2,
         moncli::kParseShape},
        {envelope("<row><ID>1</ID><NAME>a</NAME></row><row><ID>2</ID><NAME>b<i/></NAME></row>"), 2,
         moncli::kParseShape},
        {envelope("<row><ID>1</ID></row>"), 0, moncli::kParseBadCall},
    };
    for (const Case &c : cases) {
        Parsed p = parse(c.response, c.columns);
        EXPECT_EQ(p.status, c.status) << c.response;
        EXPECT_EQ(p.rowCount, 0) << c.response;
        EXPECT_TRUE(p.valuesNull) << c.response;
    }
}

// No rows is a success with a null array, so callers must go by the status and not take the null
// pointer for a failure. With no row to measure, the 7 columns asked for cannot be a mismatch.
TEST(ParseResponse, AnAnswerWithoutRowsHasNone) {
    Parsed p = parse(envelope(""), 7);
    EXPECT_EQ(p.status, moncli::kParseOk);
    EXPECT_EQ(p.rowCount, 0);
    EXPECT_TRUE(p.valuesNull);
}

TEST(ParseResponse, NullArgumentsAreRefused) {
    // Starts at 5 to show that a refused call still resets the count when it was given a place to
    // write it.
    int rows = 5;
    char **values = nullptr;
    EXPECT_EQ(parseSoapResponseIntoArray(nullptr, &rows, 7, &values), moncli::kParseBadCall);
    EXPECT_EQ(rows, 0);
    EXPECT_EQ(parseSoapResponseIntoArray("<x/>", nullptr, 7, &values), moncli::kParseBadCall);
    EXPECT_EQ(parseSoapResponseIntoArray("<x/>", &rows, 7, nullptr), moncli::kParseBadCall);
}

// Message display and table output work on the host's state; each test gets
// the shipped message file and private streams.
class HostServices : public testing::Test {
protected:
    // The host state is global and outlives each test, so whatever a test may change is set afresh
    // here. The catalogs' warning callback captures this fixture, which is why TearDown must drop
    // the catalogs before the fixture goes away.
    void SetUp() override {
        moncli::HostState &host = moncli::hostState();
        host.catalogs = std::make_unique<moncli::Catalogs>(
            MONCLI_MESSAGES_DIR, [this](const std::string &w) { warnings_.push_back(w); });
        // The fixture keeps its own copies of the stream pointers, because a test may point the
        // host at another stream and these must still be closed.
        host.out = out_ = std::tmpfile();
        host.messages = messages_ = std::tmpfile();
        host.format = moncli::Format::Table;
        host.notes.clear();
    }
    void TearDown() override {
        moncli::HostState &host = moncli::hostState();
        host.endCommand();
        host.catalogs.reset();
        // The host gets the standard streams back before the temporary files are closed, so it
        // never holds a closed stream.
        host.out = stdout;
        host.messages = stderr;
        std::fclose(out_);
        std::fclose(messages_);
    }
    // Reads the stream from its start and leaves the position at the end, so output may go on
    // afterwards and a later call returns the whole text again.
    static std::string contents(std::FILE *f) {
        std::fflush(f);
        std::rewind(f);
        std::string text;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, f)) text.append(buffer, n);
        return text;
    }
    std::FILE *out_ = nullptr;
    std::FILE *messages_ = nullptr;
    std::vector<std::string> warnings_;
};

TEST_F(HostServices, DisplayMsgReturnsTextsThatStayValid) {
    const char *first = displayMsg("014U", nullptr, "qareventdestUsg.xml", 0, 0, 1);
    const char *header = displayMsg("001U", nullptr, "qareventdestUsg.xml", 0, 0, 1);
    EXPECT_STREQ(first, "TCP socket");
    EXPECT_STREQ(header, "Server ID");
    // A hundred further lookups would overwrite a shared or rotating buffer; the first text must
    // survive them.
    for (int i = 0; i < 100; ++i) displayMsg("013U", nullptr, "qareventdestUsg.xml", 0, 0, 1);
    EXPECT_STREQ(first, "TCP socket");
    EXPECT_EQ(contents(messages_), "") << "mode 0 shows nothing";
}

// An unknown key, a missing file and a null file name each give the key itself, and a null key
// still gives a usable pointer. Parameters are kept in the fallback too: key 777E with "x" becomes
// "777E: x".
TEST_F(HostServices, DisplayMsgFallsBackToTheKey) {
    EXPECT_STREQ(displayMsg("777U", nullptr, "qareventdestUsg.xml", 0, 0, 1), "777U");
    EXPECT_STREQ(displayMsg("001U", nullptr, "absent.xml", 0, 0, 1), "001U");
    EXPECT_STREQ(displayMsg("001U", nullptr, nullptr, 0, 0, 1), "001U");
    EXPECT_NE(displayMsg(nullptr, nullptr, "qareventdestUsg.xml", 0, 0, 1), nullptr);
    char p[] = "x";
    char *params[] = {p};
    EXPECT_STREQ(displayMsg("777E", params, "absent.xml", 0, 1, 0), "777E: x");
    // absent.xml is asked for twice, yet it is reported once. The unknown keys and the null file
    // name add no warning of their own.
    ASSERT_EQ(warnings_.size(), 1u) << "one warning for the missing file";
    EXPECT_NE(warnings_[0].find("absent.xml"), std::string::npos);
}

// The last argument decides whether the key is put before the text: 0 leaves it out, 1 gives
// "009E: ". A null parameter is filled in as empty text, hence the two blanks in the third line.
TEST_F(HostServices, DisplayMsgShowsFilledMessagesInMode1) {
    char p1[] = "q";
    char *params[] = {p1};
    displayMsg("009E", params, "qareventdestUsg.xml", 1, 1, 0);
    displayMsg("009E", params, "qareventdestUsg.xml", 1, 1, 1);
    char *withNull[] = {nullptr};
    displayMsg("009E", withNull, "qareventdestUsg.xml", 1, 1, 1);
    EXPECT_EQ(contents(messages_),
              "q is not a valid answer: type Y for yes or N for no.\n"
              "009E: q is not a valid answer: type Y for yes or N for no.\n"
              "009E:  is not a valid answer: type Y for yes or N for no.\n");
}

// Builds the arrays of writable char pointers that the C interface takes. The pointers refer to
// the strings in the two stores, so the stores must not change after construction, and a copied
// Table would still point into the original.
struct Table {
    std::vector<std::string> keyStore;
    std::vector<char *> keys;
    std::vector<std::string> cellStore;
    std::vector<char *> cells;
    Table(std::vector<std::string> k, std::vector<std::string> c)
        : keyStore(std::move(k)), cellStore(std::move(c)) {
        for (auto &s : keyStore) keys.push_back(s.data());
        for (auto &s : cellStore) cells.push_back(s.data());
    }
};

// A key without a text, 999U, serves as its own header. The empty last cell leaves no trailing
// blanks in the table. JSON uses its own short names, "id" and "name", and writes the ID as a
// number. The second call passes one row, so the same cells give a single object.
TEST_F(HostServices, OutputUsesHeaderTextsAndTheChosenFormat) {
    Table t({"001U", "002U", "999U"}, {"3", "EV_NORTH", "x", "40", "n", ""});
    char **keys = t.keys.data();
    char **cells = t.cells.data();
    ASSERT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 2, 3, &cells, 0), 0);
    moncli::hostState().format = moncli::Format::Json;
    ASSERT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 1, 3, &cells, 0), 0);
    EXPECT_EQ(contents(out_),
              "Server ID  Server name  999U\n"
              "---------  -----------  ----\n"
              "3          EV_NORTH     x\n"
              "40         n\n"
              "[\n  {\"id\": 3, \"name\": \"EV_NORTH\", \"999U\": \"x\"}\n]\n");
}

// A report of changes is for scripts: written in csv and json, not in the
// table a person reads beside the messages.
TEST_F(HostServices, AReportOfChangesIsWrittenOnlyForScripts) {
    Table t({"001U", "002U"}, {"12", "created"});
    char **keys = t.keys.data();
    char **cells = t.cells.data();
    // In table format the call succeeds and writes nothing, so a caller cannot tell from the
    // status that the report was left out.
    ASSERT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 1, 2, &cells, VED_OUTPUT_CHANGES), 0);
    EXPECT_EQ(contents(out_), "");
    moncli::hostState().format = moncli::Format::Csv;
    ASSERT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 1, 2, &cells, VED_OUTPUT_CHANGES), 0);
    moncli::hostState().format = moncli::Format::Json;
    ASSERT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 1, 2, &cells, VED_OUTPUT_CHANGES), 0);
    EXPECT_EQ(contents(out_), "Server ID,Server name\r\n12,created\r\n"
                              "[\n  {\"id\": 12, \"name\": \"created\"}\n]\n");
    // All three calls count, including the first one, which wrote nothing.
    EXPECT_EQ(moncli::hostState().tables, 3);
}

// Refused are a null argument, a pointer to a null array, a negative row count and a column count
// of zero. Each is caught before any byte is written, as the empty stream shows.
TEST_F(HostServices, OutputFailsOnBadArgumentsAndOnAFailedWrite) {
    Table t({"001U"}, {"3"});
    char **keys = t.keys.data();
    char **cells = t.cells.data();
    char **none = nullptr;
    EXPECT_EQ(vOutputResourceData(nullptr, "f", 1, 1, &cells, 0), moncli::kOutputBadCall);
    EXPECT_EQ(vOutputResourceData(&none, "f", 1, 1, &cells, 0), moncli::kOutputBadCall);
    EXPECT_EQ(vOutputResourceData(&keys, "f", 1, 1, &none, 0), moncli::kOutputBadCall);
    EXPECT_EQ(vOutputResourceData(&keys, "f", -1, 1, &cells, 0), moncli::kOutputBadCall);
    EXPECT_EQ(vOutputResourceData(&keys, "f", 1, 0, &cells, 0), moncli::kOutputBadCall);
    EXPECT_EQ(contents(out_), "");

    // On Linux each write to this device fails as if the disk were full. So short a table can sit
    // in the stream's buffer, so the error may not appear until the buffer is flushed, and the
    // call must notice it before it returns.
    std::FILE *full = std::fopen("/dev/full", "w");
    moncli::hostState().out = full;
    EXPECT_EQ(vOutputResourceData(&keys, "qareventdestUsg.xml", 1, 1, &cells, 0),
              moncli::kOutputWriteFailed);
    // The host is pointed back at the private stream before this one is closed.
    moncli::hostState().out = out_;
    std::fclose(full);
    // Exactly one note: the refused calls above left none, and the failed write added its own.
    ASSERT_EQ(moncli::hostState().notes.size(), 1u);
    EXPECT_NE(moncli::hostState().notes[0].find("cannot write the table"), std::string::npos);
}

}  // namespace
