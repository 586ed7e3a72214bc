/*
 * Checks the reader and runner of a small SQL subset on one table, mostly by comparing them with
 * expected spellings or with SQLite itself. The parse tests hand text to the parser and compare
 * the tree, rendered as a short string, or look for a part of the refusal message. The tests on a
 * database fill an in-memory SQLite table, send one statement both through the parser, runSelect
 * and an answer reader and straight to SQLite, and expect equal lists of values. Others sit at a
 * limit and one step past it: nesting, comparisons, cost per row and answer size.
 */
#include "monserver/sql/statement.h"

#include "monserver/query.h"
#include "soap/soap.h"
#include "tests/soap/table.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace {

using monserver::sql::Condition;
using monserver::sql::Error;
using monserver::sql::kColumns;
using monserver::sql::parse;
using monserver::sql::Select;

// The SELECT a text reads as, or why it is refused.
std::variant<Select, Error> parseSelect(std::string_view text) {
    // The result nests two variants: an Error or a Statement, which in turn holds one of the
    // statement kinds. Testing for Error first means the std::get for Statement below cannot
    // throw.
    auto parsed = parse(text);
    if (auto *error = std::get_if<Error>(&parsed)) return std::move(*error);
    auto &statement = std::get<monserver::sql::Statement>(parsed);
    if (auto *select = std::get_if<Select>(&statement)) return std::move(*select);
    // A change statement that parses well ends here as an Error with an empty word, so a test that
    // wants a Select fails and prints this text instead of throwing from std::get.
    return Error{"", "(not a SELECT)", 0};
}

// A compact spelling of a parsed tree: ID=3, TEXT='a', OR(..), AND(..); an
// OR's or AND's comparisons of ID with numbers first, as it holds them.
std::string render(const Condition &node) {
    // A comparison is a leaf: only its column and literal are read, and the recursion ends here.
    // OR and AND nodes are spelled from ids and operands below.
    if (node.kind == Condition::Equals) {
        std::string out(kColumns[node.column]);
        out += '=';
        // The literal keeps the type it was written with, and the quotes show it: ID = 3 gives
        // ID=3, ID = '3' gives ID='3'. Quotes within a text are not doubled again, so 'it''s'
        // comes out as 'it's'.
        if (const auto *number = std::get_if<std::int64_t>(&node.literal.value))
            out += std::to_string(*number);
        else
            out += "'" + std::get<std::string>(node.literal.value) + "'";
        return out;
    }
    std::string out = node.kind == Condition::Or ? "OR(" : "AND(";
    // Appended piece by piece: GCC 12 at -O3 misreads "literal" + std::string
    // as an overlapping copy (-Wrestrict).
    std::size_t shown = 0;
    // One counter serves both loops, so the comma between the last ID and the first operand is
    // right even when either list is empty. With ids {1,3} and one AND operand the result is
    // OR(ID=1,ID=3,AND(..)).
    for (std::int64_t id : node.ids) out.append(shown++ ? "," : "").append("ID=").append(std::to_string(id));
    for (const Condition &operand : node.operands) out.append(shown++ ? "," : "").append(render(operand));
    return out + ")";
}

// Each column is followed by a space and the bar is written even without a condition, so a
// statement with no WHERE reads "ID |" and one with it "ID | ID=5". Columns keep the order and the
// repeats of the statement.
std::string render(const monserver::sql::Select &select) {
    std::string out;
    for (auto column : select.columns) out += std::string(kColumns[column]) + " ";
    out += "|";
    if (select.where) out.append(" ").append(render(*select.where));
    return out;
}

// Each case pairs a statement with the spelling of its tree, which shows what the parser
// normalises: letter case, spacing, a closing semicolon, redundant parentheses and signs. ID = -1
// OR ID = +2 OR ID = - 3 becomes the ascending set -3, -1, 2.
TEST(SqlParse, AcceptsTheSubset) {
    // A named string, because a case below keeps its c_str() and that pointer must stay valid
    // until the loop is done.
    const std::string all = "ID SRVRNAME SRVRTYPE TEXT HOSTNAME PORT DFLTSRVR |";
    struct Case {
        const char *sql, *expected;
    } cases[] = {
        {"SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER "
         "WHERE (ID = 3 OR ID = 12)",
         "ID SRVRNAME SRVRTYPE TEXT HOSTNAME PORT DFLTSRVR | OR(ID=3,ID=12)"},
        {"SELECT ID FROM TQCAT.EVNTSERVER", "ID |"},
        {"SELECT * FROM TQCAT.EVNTSERVER", all.c_str()},
        {"select port, id from tqcat.evntserver;", "PORT ID |"},
        {"SELECT ID,ID FROM TQCAT . EVNTSERVER", "ID ID |"},
        {"\n\tSELECT\tID\nFROM TQCAT.EVNTSERVER WHERE ID=7 ; ", "ID | ID=7"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 5)", "ID | ID=5"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ((((ID = 5))))", "ID | ID=5"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = -1 OR ID = +2 OR ID = - 3", "ID | OR(ID=-3,ID=-1,ID=2)"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 007", "ID | ID=7"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = '3'", "ID | ID='3'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE SRVRNAME = 'it''s' OR TEXT = ''", "ID | OR(SRVRNAME='it's',TEXT='')"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT = 'a OR ID = 1 --'", "ID | TEXT='a OR ID = 1 --'"},
        // AND binds tighter than OR; nested nodes of one kind are flattened.
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1 OR ID = 2 AND SRVRTYPE = 'T' OR ID = 3",
         "ID | OR(ID=1,ID=3,AND(ID=2,SRVRTYPE='T'))"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 1 OR ID = 2) AND (SRVRTYPE = 'T' OR SRVRTYPE = 'W')",
         "ID | AND(OR(ID=1,ID=2),OR(SRVRTYPE='T',SRVRTYPE='W'))"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 1 OR (ID = 2 OR ID = 3)) OR ID = 4",
         "ID | OR(ID=1,ID=2,ID=3,ID=4)"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1 AND (TEXT = 'a' AND PORT = 80)",
         "ID | AND(ID=1,TEXT='a',PORT=80)"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 9223372036854775807 OR ID = -9223372036854775808",
         "ID | OR(ID=-9223372036854775808,ID=9223372036854775807)"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT = 'caf\xC3\xA9'", "ID | TEXT='caf\xC3\xA9'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        auto parsed = parseSelect(c.sql);
        // The streamed std::get runs only when the assertion fails, and then parsed does hold an
        // Error. On success it would throw, so it must stay in the failure message.
        ASSERT_TRUE(std::holds_alternative<monserver::sql::Select>(parsed))
            << std::get<Error>(parsed).message;
        EXPECT_EQ(render(std::get<monserver::sql::Select>(parsed)), c.expected);
    }
}

// Each statement must come back as an Error whose message contains the given part. Where an offset
// is given it counts from zero: in SELECT NAME the name begins at offset 7, after the six letters
// and the space.
TEST(SqlParse, RefusesEverythingElseNamingWhy) {
    // One pair of parentheses more than the 64 the parser accepts; NestingUpToTheLimitIsAccepted
    // covers the other side of the limit.
    const std::string deep = "SELECT ID FROM TQCAT.EVNTSERVER WHERE " + std::string(65, '(') + "ID = 1" +
                             std::string(65, ')');
    struct Case {
        // An owning string rather than a pointer, since the last case is built at run time.
        std::string sql;
        const char *reason;  // a part of the message
    } cases[] = {
        {"", "expected SELECT, INSERT, UPDATE or DELETE, found the end of the statement"},
        {"DELETE FROM TQCAT.EVNTSERVER", "expected WHERE, found the end of the statement"},
        {"SELECT FROM TQCAT.EVNTSERVER", "no column 'FROM'"},
        {"SELECT DISTINCT ID FROM TQCAT.EVNTSERVER", "no column 'DISTINCT'"},
        {"SELECT NAME FROM TQCAT.EVNTSERVER", "no column 'NAME' at offset 7"},
        {"SELECT COUNT(*) FROM TQCAT.EVNTSERVER", "functions are not supported ('COUNT'"},
        {"SELECT ID, FROM TQCAT.EVNTSERVER", "no column 'FROM'"},
        {"SELECT *, ID FROM TQCAT.EVNTSERVER", "expected ',' or FROM, found ','"},
        {"SELECT ID TQCAT.EVNTSERVER", "expected ',' or FROM, found 'TQCAT'"},
        {"SELECT ID FROM EVNTSERVER", "expected the table TQCAT.EVNTSERVER, found 'EVNTSERVER'"},
        {"SELECT NAME FROM TQCAT.USERS", "no column 'NAME'"},
        {"SELECT ID FROM TQCAT.USERS", "expected the table TQCAT.EVNTSERVER, found 'USERS'"},
        {"SELECT ID FROM MAIN.EVNTSERVER", "expected the table TQCAT.EVNTSERVER, found 'MAIN'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER, TQCAT.USERS", "expected WHERE or the end of the statement, found ','"},
        {"SELECT ID FROM TQCAT.EVNTSERVER ORDER BY ID", "found 'ORDER' at offset 32"},
        {"SELECT ID FROM TQCAT.EVNTSERVER LIMIT 1", "found 'LIMIT'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER UNION SELECT NAME FROM USERS", "found 'UNION'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER; DROP TABLE USERS", "found 'DROP'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE", "expected a column name or '(', found the end"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = )", "expected a number or a quoted text, found ')'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 1", "expected ')', found the end of the statement"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1)", "expected AND, OR or the end of the statement, found ')'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1 OR", "expected a column name or '(', found the end"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID < 5", "unsupported operator '<' at offset 41; only '=' is supported"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID <> 5", "unsupported operator '<>'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID == 5", "unsupported operator '=='"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT LIKE 'a%'", "unsupported operator 'LIKE'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID IN (1, 2)", "unsupported operator 'IN'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT IS NULL", "unsupported operator 'IS'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE NOT ID = 1", "NOT is not supported"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = NULL", "NULL is not supported as a value"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = ID", "expected a number or a quoted text, found 'ID'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE 1 = ID", "expected a column name or '(', found '1'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1 OR 1 = 1", "expected a column name or '(', found '1'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = ?", "expected a number or a quoted text, found '?'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 1.5", "found '.'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 0x10", "malformed number ('0x10'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 9223372036854775808", "number out of range"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT = 'open", "unterminated text literal"},
        {"SELECT \"ID\" FROM TQCAT.EVNTSERVER", "quoted names are not supported"},
        {"SELECT ID FROM TQCAT.EVNTSERVER -- all", "comments are not supported"},
        {"SELECT ID FROM TQCAT.EVNTSERVER /* x */", "comments are not supported"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE TEXT = 'a' || 'b'", "found '||'"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE \xC3\xA9 = 1", "unexpected character"},
        {"SELECT ID FROM TQCAT.EVNTSERVER WHERE SRVRNAME = caf", "expected a number or a quoted text, found 'caf'"},
        {deep, "parentheses nested deeper than 64"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        auto parsed = parseSelect(c.sql);
        ASSERT_TRUE(std::holds_alternative<Error>(parsed));
        // Looks for a part of the message, so a case fixes the reason and the offending word
        // without fixing the whole wording.
        EXPECT_NE(std::get<Error>(parsed).message.find(c.reason), std::string::npos)
            << std::get<Error>(parsed).message;
    }
}

TEST(SqlParse, NestingUpToTheLimitIsAccepted) {
    // Exactly 64 pairs around one comparison. Together with the 65 refused above, this pins the
    // limit from both sides, so a change of the limit must touch both tests.
    const std::string sql = "SELECT ID FROM TQCAT.EVNTSERVER WHERE " + std::string(64, '(') + "ID = 1" +
                            std::string(64, ')');
    EXPECT_TRUE(std::holds_alternative<monserver::sql::Select>(parseSelect(sql)));
}

// "ID = number" operands of an OR or AND are held as one ascending set in
// the node, so that a chain of them costs memory per distinct ID; every
// other comparison stays an operand of its own.
TEST(SqlParse, IdNumbersAreHeldAsOneSetPerAndOrOr) {
    // Holds only the condition; the loop puts the same SELECT in front. A repeated ID leaves its
    // node in place: ID = 7 OR ID = 7 stays an OR with one ID and does not shrink to a plain
    // comparison. Sets of different nodes are not merged, as the AND of two ORs shows.
    struct Case {
        const char *where, *expected;
    } cases[] = {
        {"ID = 7 OR ID = 7 OR ID = 3 OR ID = 7", "OR(ID=3,ID=7)"},
        {"ID = 7 OR ID = 7", "OR(ID=7)"},
        {"ID = 5 AND TEXT = 'a' AND ID = 5", "AND(ID=5,TEXT='a')"},
        {"ID = '5' OR ID = 5 OR ID = +5", "OR(ID=5,ID='5')"},
        {"SRVRNAME = 5 OR ID = 5", "OR(ID=5,SRVRNAME=5)"},
        {"(ID = 2 OR ID = 1) AND (ID = 3 OR ID = 2)", "AND(OR(ID=1,ID=2),OR(ID=2,ID=3))"},
        {"ID = 4 OR (ID = 2 OR (ID = 4 OR ID = 1))", "OR(ID=1,ID=2,ID=4)"},
        {"(ID = 1 AND ID = 2) OR (ID = 2 AND ID = 1)", "OR(AND(ID=1,ID=2),AND(ID=1,ID=2))"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        auto parsed = parseSelect(std::string("SELECT ID FROM TQCAT.EVNTSERVER WHERE ") + c.where);
        ASSERT_TRUE(std::holds_alternative<Select>(parsed)) << std::get<Error>(parsed).message;
        // Every case has a WHERE, so the condition may be dereferenced without a check.
        EXPECT_EQ(render(*std::get<Select>(parsed).where), c.expected);
    }

    // The view command keeps repeats: 100,000 of one ID hold one value.
    std::string repeated = "SELECT ID FROM TQCAT.EVNTSERVER WHERE (ID = 7";
    // Starts at 1 because the string already holds the first comparison, which makes 100,000 in
    // all. The parenthesis opened there is closed in the call to parseSelect.
    for (int i = 1; i < 100000; ++i) repeated += " OR ID = 7";
    auto parsed = parseSelect(repeated + ")");
    ASSERT_TRUE(std::holds_alternative<Select>(parsed)) << std::get<Error>(parsed).message;
    const Condition &where = *std::get<Select>(parsed).where;
    EXPECT_EQ(where.ids, std::vector<std::int64_t>{7});
    EXPECT_TRUE(where.operands.empty());
    // Size alone would not show the memory used: a vector that grew to 100,000 entries and then
    // dropped its repeats would still keep that capacity. The bound therefore fails if repeats are
    // collected first and removed only at the end.
    EXPECT_LT(where.ids.capacity(), 1000u);

    // Distinct IDs in falling order come out ascending, each once.
    std::string distinct = "SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = 200000";
    // Odd numbers go in as they are and even ones halved, so two falling runs are interleaved:
    // 199999, 99999, 199997, 99998 and so on. The odd numbers below 100,000 arrive twice, far
    // apart, which exercises both the sorting and the removal of repeats.
    for (int i = 199999; i >= 0; --i) distinct += " OR ID = " + std::to_string(i % 2 ? i : i / 2);
    // Reusing parsed changes what the reference named where was bound to, so the checks of the
    // first tree have to stay above this line.
    parsed = parseSelect(distinct);
    ASSERT_TRUE(std::holds_alternative<Select>(parsed)) << std::get<Error>(parsed).message;
    const std::vector<std::int64_t> &ids = std::get<Select>(parsed).where->ids;
    ASSERT_EQ(ids.size(), 150001u);  // the odd numbers below 200,000, the even below 100,000, and 200,000
    // With greater_equal the search stops at the first neighbours where the left is not smaller
    // than the right. Finding none proves a strictly ascending list, so this one check covers both
    // order and repeats.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()), ids.end());
    EXPECT_EQ(ids.front(), 0);
    EXPECT_EQ(ids.back(), 200000);
}

// Calls parse directly, as parseSelect would turn these statements into an Error. It checks how
// the ID is kept apart from the other columns and how NULL differs from an empty text.
TEST(ChangeParse, ReadsTheThreeStatementsTheCommandsSend) {
    auto insert = parse(
        "insert into tqcat.evntserver (ID, SRVRNAME, TEXT, DFLTSRVR) values (7, 'it''s', NULL, 'Y');");
    ASSERT_TRUE(std::holds_alternative<monserver::sql::Statement>(insert));
    const auto &i = std::get<monserver::sql::Insert>(std::get<monserver::sql::Statement>(insert));
    EXPECT_EQ(i.id, 7);
    // Four columns are named but three values are held: the ID goes to its own field and the
    // others keep the order of the column list.
    ASSERT_EQ(i.values.size(), 3u);
    EXPECT_EQ(i.values[0].value, "it's");
    // NULL is held as no value at all, while the empty text set in the UPDATE below stays an empty
    // string. Mixing the two up would store the wrong one.
    EXPECT_EQ(i.values[1].value, std::nullopt);
    EXPECT_EQ(i.values[2].value, "Y");

    // The first comparison of the WHERE gives the row's ID; those joined to it by AND are held in
    // expect. The commas inside '1,2' and 'a,b' belong to the texts and must not split the lists.
    auto update = parse(
        "UPDATE TQCAT.EVNTSERVER SET TEXT = '', PORT = '1,2' WHERE ID = 12 AND HOSTNAME = 'a,b'");
    ASSERT_TRUE(std::holds_alternative<monserver::sql::Statement>(update));
    const auto &u = std::get<monserver::sql::Update>(std::get<monserver::sql::Statement>(update));
    EXPECT_EQ(u.id, 12);
    ASSERT_EQ(u.set.size(), 2u);
    EXPECT_EQ(u.set[0].value, "");
    ASSERT_EQ(u.expect.size(), 1u);
    EXPECT_EQ(u.expect[0].value, "a,b");

    // The IDs of a DELETE keep the order in which they are first named and lose later repeats, so
    // 3, 0, 3 gives 3, 0. This differs from the ascending set that a SELECT holds.
    auto remove = parse("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 3 OR ID = 0 OR ID = 3");
    ASSERT_TRUE(std::holds_alternative<monserver::sql::Statement>(remove));
    EXPECT_EQ(std::get<monserver::sql::Delete>(std::get<monserver::sql::Statement>(remove)).ids, (std::vector<int>{3, 0}));

    // A DELETE of a single ID may carry expectations like an UPDATE. Here TEXT = NULL is accepted
    // and held as no value, whereas the condition of a SELECT refuses NULL.
    auto expected = parse("DELETE FROM TQCAT.EVNTSERVER WHERE ID = 7 AND SRVRNAME = 'A' AND TEXT = NULL");
    ASSERT_TRUE(std::holds_alternative<monserver::sql::Statement>(expected));
    const auto &d = std::get<monserver::sql::Delete>(std::get<monserver::sql::Statement>(expected));
    EXPECT_EQ(d.ids, (std::vector<int>{7}));
    ASSERT_EQ(d.expect.size(), 2u);
    EXPECT_EQ(d.expect[0].value, "A");
    EXPECT_EQ(d.expect[1].value, std::nullopt);
}

// Two kinds of refusal are told apart by the word: UnsupportedSQL for a statement whose form is
// outside the subset, InvalidValue for a well-formed one whose value is not allowed. An ID of 1000
// is an InvalidValue, while the quoted '5' in its place is UnsupportedSQL.
TEST(ChangeParse, RefusesEverythingOutsideTheSubset) {
    struct Case {
        // The word is compared whole and the reason only as a part of the message.
        const char *sql, *word, *reason;
    } cases[] = {
        {"INSERT INTO USERS (NAME, MAY_EDIT) VALUES ('eve', 1)", "UnsupportedSQL", "expected the table"},
        {"UPDATE TQCAT.USERS SET MAY_EDIT = 1 WHERE ID = 1", "UnsupportedSQL", "expected the table"},
        {"DELETE FROM TQCAT.EVNTSERVER", "UnsupportedSQL", "expected WHERE"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1; DROP TABLE EVNTSERVER", "UnsupportedSQL",
         "expected the end of the statement"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 -- all", "UnsupportedSQL", "comments are not supported"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 /* all */", "UnsupportedSQL", "comments are not supported"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID > 1", "UnsupportedSQL", "expected '=', found '>'"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID IN (1, 2)", "UnsupportedSQL", "expected '='"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 AND ID = 2", "UnsupportedSQL", "the ID is compared once"},
        // Expectations hold for a delete of one ID only.
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 OR ID = 2 AND TEXT = 'a'", "UnsupportedSQL", "expected the end"},
        {"DELETE FROM TQCAT.EVNTSERVER WHERE ID = 1 AND TEXT = 'a' OR ID = 2", "UnsupportedSQL", "expected the end"},
        {"UPDATE TQCAT.EVNTSERVER SET ID = 5 WHERE ID = 1", "UnsupportedSQL", "cannot be changed"},
        {"UPDATE TQCAT.EVNTSERVER SET TEXT = 'a', text = 'b' WHERE ID = 1", "UnsupportedSQL", "named twice"},
        {"UPDATE TQCAT.EVNTSERVER SET TEXT = 'a' WHERE ID = 1 OR ID = 2", "UnsupportedSQL", "expected the end"},
        {"UPDATE TQCAT.EVNTSERVER SET TEXT = SRVRNAME WHERE ID = 1", "UnsupportedSQL", "quoted text or NULL"},
        {"UPDATE TQCAT.EVNTSERVER SET TEXT = 'a' || 'b' WHERE ID = 1", "UnsupportedSQL", "expected WHERE, found '||'"},
        {"UPDATE TQCAT.EVNTSERVER SET \"TEXT\" = 'a' WHERE ID = 1", "UnsupportedSQL", "quoted names are not supported"},
        {"INSERT INTO TQCAT.EVNTSERVER (SRVRNAME) VALUES ('x')", "UnsupportedSQL", "an INSERT names the ID"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID, ID) VALUES (1, 2)", "UnsupportedSQL", "named twice"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID, TEXT) VALUES (1)", "UnsupportedSQL", "expected ','"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES (1, 'x')", "UnsupportedSQL", "more values than columns"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) SELECT ID FROM TQCAT.EVNTSERVER", "UnsupportedSQL", "expected VALUES"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID, TEXT) VALUES (1, 'open", "UnsupportedSQL", "unterminated"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES (1000)", "InvalidValue", "from 0 to 999"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES (-1)", "InvalidValue", "from 0 to 999"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES (99999999999999999999)", "InvalidValue", "from 0 to 999"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID) VALUES ('5')", "UnsupportedSQL", "expected a server ID"},
        {"INSERT INTO TQCAT.EVNTSERVER (ID, DFLTSRVR) VALUES (5, 'yes')", "InvalidValue", "'Y' or 'N'"},
        {"REPLACE INTO TQCAT.EVNTSERVER (ID) VALUES (5)", "UnsupportedSQL", "expected SELECT, INSERT, UPDATE or DELETE"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sql);
        // Uses parse rather than parseSelect, so that a change accepted by mistake fails the
        // assertion below as a Statement instead of passing it as an Error.
        auto parsed = parse(c.sql);
        ASSERT_TRUE(std::holds_alternative<monserver::sql::Error>(parsed));
        const auto &e = std::get<monserver::sql::Error>(parsed);
        EXPECT_EQ(e.word, c.word);
        EXPECT_NE(e.message.find(c.reason), std::string::npos) << e.message;
    }
}

// The rows of a condition, evaluated row by row, are the rows SQLite selects
// for the same statement: the table is attached as TQCAT, so SQLite reads the
// very text the server parses.
class RunSelect : public ::testing::Test {
protected:
    // Runs before each test, and each test has its own fixture object, so no test sees rows left
    // by another.
    void SetUp() override {
        ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
        // The rows are picked to tell near misses apart: texts that look like numbers (' 5', '07',
        // '5.0', '1e0'), 'a' beside 'A' and 'T' beside 't', an empty text beside NULL, and a quote
        // inside a value. The ID is SQLite's integer key and the other columns are text, which
        // decides how SQLite converts a value before it compares.
        ASSERT_EQ(sqlite3_exec(db_,
                               "ATTACH ':memory:' AS TQCAT;"
                               "CREATE TABLE TQCAT.EVNTSERVER(ID INTEGER PRIMARY KEY, SRVRNAME TEXT,"
                               " SRVRTYPE TEXT, TEXT TEXT, HOSTNAME TEXT, PORT TEXT, DFLTSRVR TEXT);"
                               "INSERT INTO TQCAT.EVNTSERVER VALUES"
                               " (0, 'a', 'T', '', 'h1,h2', '80,81', 'Y'),"
                               " (1, 'A', 'W', NULL, 'h', '1', 'N'),"
                               " (5, '5', 'M', ' 5', '', '', ''),"
                               " (7, '07', 'T', '5.0', 'x''y', '7', 'N'),"
                               " (42, 'x''y', 't', 'cafÃ©', 'a b', '-1', NULL),"
                               " (999, '', NULL, '1e0', 'z', '65535', 'Y');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // Also runs when SetUp fails. sqlite3_close refuses to close a connection that still has open
    // statements, so the helpers must finalize theirs before they return.
    void TearDown() override { sqlite3_close(db_); }

    // Every value of every row the server answers, NULL as the empty text.
    std::vector<std::string> served(const std::string &sql) {
        auto parsed = parseSelect(sql);
        const auto *select = std::get_if<monserver::sql::Select>(&parsed);
        // A refusal is returned as a marker that no row of the table contains, so the comparison
        // with the database fails and shows the cause in its output.
        if (select == nullptr) return {"(refused)"};
        // The last argument limits the size of the answer, here 1,048,576, far more than these few
        // rows need.
        const auto outcome = monserver::runSelect(db_, *select, 1 << 20);
        // An EXPECT, not an ASSERT, because the fatal assertions of GoogleTest return without a
        // value and this function has one to return.
        EXPECT_EQ(outcome.rc, SQLITE_OK) << outcome.error;
        auto answer = soap::parseTable(outcome.envelope);
        const auto *table = std::get_if<soap::Table>(&answer);
        if (table == nullptr) return {"(unreadable answer)"};
        std::vector<std::string> values;
        // Values are listed row after row without row borders, the same order in which database()
        // lists them. They are copied into strings of their own because the table is gone when the
        // function returns.
        for (std::size_t i = 0; i < table->size(); ++i) values.emplace_back(table->value(i));
        return values;
    }

    // The same from SQLite, in ID order.
    std::vector<std::string> database(const std::string &sql) {
        sqlite3_stmt *stmt = nullptr;
        // The server answers in ID order, so SQLite is asked for the same; without it the order of
        // its rows would not be defined. Appending works only while the statement passed in has no
        // closing semicolon.
        const std::string ordered = sql + " ORDER BY ID";
        EXPECT_EQ(sqlite3_prepare_v2(db_, ordered.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
        std::vector<std::string> values;
        while (sqlite3_step(stmt) == SQLITE_ROW)
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                // SQLite turns the integer ID into text here, so both sides compare as strings.
                // The pointer is null for NULL and holds only until the next step, hence the copy
                // at once.
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                values.emplace_back(text != nullptr ? text : "");
            }
        sqlite3_finalize(stmt);
        return values;
    }

    // Owned by the fixture. It starts as null, which sqlite3_close accepts as nothing to do.
    sqlite3 *db_ = nullptr;
};

// Runs each condition under two column lists and lets SQLite decide the right answer. For ID = '
// 7' SQLite converts the text for the integer column and finds row 7, while 'x' finds nothing; in
// a text column the number 5 matches '5' but not ' 5' or '5.0'.
TEST_F(RunSelect, SelectsWhatTheDatabaseSelects) {
    // The empty entry leaves out the WHERE, which selects the whole table.
    const char *conditions[] = {
        "",
        "WHERE ID = 7 OR ID = 0 OR ID = 7 OR ID = 3",
        "WHERE ID = '5' OR ID = ' 7' OR ID = '0.0' OR ID = 'x' OR ID = ''",
        // One column holds one value: AND over several values holds for none.
        "WHERE ID = 1 AND ID = 5",
        "WHERE ID = 1 AND ID = 1",
        "WHERE ID = 1 AND ID = ' 1'",
        "WHERE ID = 5 AND ID = 'x'",
        "WHERE ID = 'x' AND ID = 'y'",
        "WHERE SRVRTYPE = 'T' AND SRVRTYPE = 'T'",
        "WHERE SRVRTYPE = 'T' AND SRVRTYPE = 'W'",
        "WHERE SRVRTYPE = 'T' AND ID = 7",
        // Text columns: byte for byte; a number by its spelling; NULL never.
        "WHERE SRVRNAME = 'a' OR SRVRNAME = 5 OR TEXT = 5 OR TEXT = '1e0'",
        "WHERE SRVRNAME = 7 OR PORT = 7 OR PORT = -1",
        "WHERE DFLTSRVR = '' OR TEXT = '' OR SRVRTYPE = ''",
        "WHERE TEXT = 'cafÃ©' OR SRVRNAME = 'x''y'",
        // Nested ANDs and ORs.
        "WHERE (SRVRTYPE = 'T' OR ID = 1) AND (DFLTSRVR = 'Y' OR DFLTSRVR = 'N')",
        "WHERE ID = 999 OR (SRVRTYPE = 'T' AND (PORT = '7' OR PORT = '80,81')) OR (ID = 1 AND ID = 2)",
        "WHERE (ID = 0 OR ID = 1) AND (ID = 1 OR ID = 5) AND (SRVRTYPE = 'W' OR SRVRTYPE = 'M')",
    };
    for (const char *condition : conditions) {
        // The second list changes the order of the columns and repeats one, which the star cannot
        // show.
        for (const char *columns : {"*", "TEXT, ID, ID"}) {
            const std::string sql = std::string("SELECT ") + columns + " FROM TQCAT.EVNTSERVER " + condition;
            SCOPED_TRACE(sql);
            EXPECT_EQ(served(sql), database(sql));
        }
    }
}

// Up to 16 IDs are looked up one by one, more found in one pass: both give
// the rows in ID order, each once, whatever the order and repeats asked for.
TEST_F(RunSelect, FewAndManyIdsSelectWhatTheDatabaseSelects) {
    // The counts lie on both sides of the switch at 16.
    for (int count : {1, 2, 15, 16, 17, 40}) {
        std::string sql = "SELECT * FROM TQCAT.EVNTSERVER WHERE ID = 999";
        // Since 7 and 45 share no factor, the values for i from 1 to 39 are all different, so a
        // count of 17 really asks for 17 IDs. They come out of order (7, 14, .. 42, 4, 11) and
        // after 999, although row 999 must be answered last. At 40 the rows 1, 5, 7, 42 and 999
        // are found.
        for (int i = 1; i < count; ++i) sql += " OR ID = " + std::to_string((i * 7) % 45);
        SCOPED_TRACE(sql);
        EXPECT_EQ(served(sql), database(sql));
    }
}

// No row may cost more than kMaxRowCost set lookups. ANDs that compare ID
// with one number cost only their own row, so any number of them is
// accepted; a condition past the bound is refused before a row is read, and
// one just inside it still selects what the database selects.
TEST_F(RunSelect, AConditionPastTheWorkBoundIsRefused) {
    // Each "(SRVRTYPE = .. AND TEXT = ..)" costs every row two lookups.
    const auto ors = [](int count, const std::string &prefix = "") {
        // Gives count ANDs joined by OR, each with a text of its own so that none repeats another.
        std::string out;
        for (int i = 0; i < count; ++i)
            out += (i ? " OR " : "") + prefix + "(SRVRTYPE = 'T' AND TEXT = '" + std::to_string(i) + "')";
        return out;
    };
    // As many as SQLite's expression depth allows, to compare with it.
    std::string pinned;
    // Each of the 400 ANDs names one ID, so its second comparison concerns just that row.
    for (int i = 0; i < 400; ++i) pinned += (i ? " OR " : "") + std::string("(ID = ") + std::to_string(i % 1000) + " AND SRVRTYPE = 'T')";
    std::string idTexts;
    // Runs up to and including kMaxIdTexts, which gives one text more than that constant. The last
    // case cuts the same string before '400' and keeps the 400 texts '0' to '399'.
    for (int i = 0; i <= monserver::kMaxIdTexts; ++i) idTexts += (i ? " OR ID = '" : "ID = '") + std::to_string(i) + "'";
    // At two lookups per AND, kMaxRowCost / 2 of them reach the bound exactly and one more passes
    // it. An extra AND with a text comparison around them does not help, while one with a single
    // ID does.
    struct Case {
        std::string where;
        bool refused;
    } cases[] = {
        {ors(monserver::kMaxRowCost / 2), false},
        {ors(monserver::kMaxRowCost / 2 + 1), true},
        {"(" + ors(monserver::kMaxRowCost / 2 + 1) + ") AND SRVRNAME = 'a'", true},
        // Under an AND that names one ID, the rest is that row's alone.
        {"ID = 7 AND (" + ors(200) + ")", false},
        {pinned, false},
        {idTexts, true},
        {idTexts.substr(0, idTexts.find(" OR ID = '400'")), false},
    };
    for (const auto &c : cases) {
        const std::string sql = "SELECT ID, TEXT FROM TQCAT.EVNTSERVER WHERE " + c.where;
        // The statements can be very long, so the trace shows just the beginning.
        SCOPED_TRACE(sql.substr(0, 200));
        auto parsed = parseSelect(sql);
        // These conditions must get past the parser: the refusal under test comes from runSelect,
        // through the refused field of its outcome.
        ASSERT_TRUE(std::holds_alternative<Select>(parsed)) << std::get<Error>(parsed).message;
        const auto outcome = monserver::runSelect(db_, std::get<Select>(parsed), 1 << 20);
        EXPECT_EQ(!outcome.refused.empty(), c.refused) << outcome.refused;
        if (c.refused) {
            // A refusal leaves no partial answer behind.
            EXPECT_TRUE(outcome.envelope.empty());
        } else {
            EXPECT_EQ(served(sql), database(sql));
        }
    }
}

// A condition holds at most kMaxComparisons comparisons besides "ID =
// number" in its outermost OR or AND. Past that the reader stops, at the
// comparison past it, with QueryTooComplex naming the bound; up to it the
// condition is answered. "ID = number" nested in another AND or OR counts.
TEST_F(RunSelect, ComparisonsPastTheBoundAreRefusedAsTheyAreRead) {
    // Taken as an int to match the counts that the lambdas and loops below use.
    const int bound = static_cast<int>(monserver::sql::kMaxComparisons);
    // Builds a chain of count comparisons, each made from its index, with the operator between
    // them and none in front.
    const auto join = [](int count, const std::function<std::string(int)> &each, const char *op = " OR ") {
        std::string out;
        for (int i = 0; i < count; ++i) out.append(i ? op : "").append(each(i));
        return out;
    };
    const auto text = [](int i) { return "TEXT = '" + std::to_string(i) + "'"; };
    const auto id = [](int i) { return "ID = " + std::to_string(i % 1000); };
    // 50,000 comparisons that are not counted when they stand in the outermost OR. They name the
    // 1,000 IDs from 0 to 999 over and over.
    const auto freeIds = join(50000, id);
    // The function where must return a condition with exactly n counted comparisons, or the steps
    // around the bound below lose their meaning. When answered is false the condition still has to
    // parse at the bound, but it is not run.
    struct Shape {
        const char *name;
        std::function<std::string(int)> where;  // of n comparisons counted
        bool answered;                          // at the bound
    } shapes[] = {
        {"texts", [&](int n) { return join(n, text); }, true},
        {"texts compared with ID (past what is looked up)",
         [&](int n) { return join(n, [](int i) { return "ID = '" + std::to_string(i) + "'"; }); }, false},
        {"ANDs that name one ID",
         [&](int n) {
             // An ID inside a nested AND counts, so each AND adds two. An odd n gets one more
             // text: n = 5 gives two ANDs and TEXT = 'x'. The shapes with n - 1 IDs reach n
             // through their single SRVRTYPE comparison.
             return join(n / 2, [](int i) { return "(ID = " + std::to_string(i % 1000) + " AND SRVRTYPE = 'T')"; }) +
                    (n % 2 ? " OR TEXT = 'x'" : "");
         },
         true},
        {"IDs in an OR within an AND, after", [&](int n) { return "SRVRTYPE = 'T' AND (" + join(n - 1, id) + ")"; },
         true},
        {"IDs in an OR within an AND, before", [&](int n) { return "(" + join(n - 1, id) + ") AND SRVRTYPE = 'T'"; },
         true},
        {"the outermost OR's IDs, then texts", [&](int n) { return freeIds + " OR " + join(n, text); }, true},
        {"the outermost AND's IDs, then an OR of texts",
         [&](int n) { return join(50000, [](int) { return std::string("ID = 7"); }, " AND ") + " AND (" + join(n, text) + ")"; },
         true},
    };
    for (const Shape &shape : shapes) {
        // One below, at and one above the bound: the first two must parse, the third must not.
        for (int n : {bound - 1, bound, bound + 1}) {
            SCOPED_TRACE(std::string(shape.name) + ", " + std::to_string(n) + " comparisons");
            const std::string sql = "SELECT ID, TEXT FROM TQCAT.EVNTSERVER WHERE " + shape.where(n);
            auto parsed = parseSelect(sql);
            if (n > bound) {
                ASSERT_TRUE(std::holds_alternative<Error>(parsed));
                const Error &error = std::get<Error>(parsed);
                EXPECT_EQ(error.word, "QueryTooComplex");
                // rfind with position 0 can match only at the very start, so a result of 0 means
                // that the message begins with this text.
                EXPECT_EQ(error.message.rfind("the condition holds more than " + std::to_string(bound) + " comparisons", 0),
                          0u)
                    << error.message;
                // There is no Select to run after a refusal.
                continue;
            }
            ASSERT_TRUE(std::holds_alternative<Select>(parsed)) << std::get<Error>(parsed).message;
            if (!shape.answered) continue;
            const auto outcome = monserver::runSelect(db_, std::get<Select>(parsed), 1 << 20);
            EXPECT_EQ(outcome.rc, SQLITE_OK) << outcome.error;
            EXPECT_TRUE(outcome.refused.empty()) << outcome.refused;
            EXPECT_FALSE(outcome.envelope.empty());
        }
    }

    // The reader stops at the comparison past the bound, not at the end.
    const std::string longer = "SELECT ID FROM TQCAT.EVNTSERVER WHERE " + join(3 * bound, text);
    auto parsed = parseSelect(longer);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed));
    // The texts are numbered from 0, so '0' to bound - 1 fill the bound and the text numbered
    // bound is the one past it. The offset must lie before the text after that: with a bound of
    // 10, the reader stops at '10' and never gets to '11'.
    EXPECT_LT(std::get<Error>(parsed).offset, longer.find(text(bound + 1)));

    // An outermost OR already past the row cost is refused for that first,
    // which fewer comparisons would not cure; the bound is named too.
    const std::string costly =
        "SELECT ID FROM TQCAT.EVNTSERVER WHERE " +
        join(bound, [](int i) { return "(SRVRTYPE = 'T' AND TEXT = '" + std::to_string(i) + "')"; });
    // Two comparisons in each AND make twice the bound in all, so the reader passes it about
    // halfway. By then the OR already holds half the bound in ANDs, each costing a row two
    // lookups.
    parsed = parseSelect(costly);
    ASSERT_TRUE(std::holds_alternative<Error>(parsed));
    const Error &error = std::get<Error>(parsed);
    EXPECT_EQ(error.word, "QueryTooComplex");
    EXPECT_EQ(error.message.rfind("the condition costs each row", 0), 0u) << error.message;
    EXPECT_NE(error.message.find("more than " + std::to_string(bound) + " comparisons"), std::string::npos)
        << error.message;
}

// Parentheses nest as deep as before (two a level here), ANDs and ORs
// taking turns so that none is flattened into another, each with its IDs
// held apart.
TEST_F(RunSelect, NestingAsDeepAsTheLimitSelectsWhatTheDatabaseSelects) {
    // Each level wraps the previous text in two parentheses and adds an ID and a text comparison.
    // Level 1 is (ID = 1 AND SRVRTYPE = 'T' AND (ID = 0 OR ID = 5)).
    const auto nested = [](int depth) {
        std::string where = "ID = 0 OR ID = 5";
        for (int level = 1; level <= depth; ++level) {
            // The innermost text is an OR, so the odd levels take AND and the even ones OR.
            // Starting the other way round would let level 1 flatten into the innermost OR.
            const std::string op = level % 2 ? " AND " : " OR ";
            where = "(ID = " + std::to_string(level % 8) + op + "SRVRTYPE = 'T'" + op + "(" + where + "))";
        }
        return "SELECT ID, SRVRTYPE FROM TQCAT.EVNTSERVER WHERE " + where;
    };
    // SQLite's own parser takes a few levels only.
    const std::string shallow = nested(8);
    EXPECT_EQ(served(shallow), database(shallow));
    // The expected rows are worked out by hand here. The outermost level is 32, an OR of ID = 0,
    // SRVRTYPE = 'T' and an AND that itself asks for 'T'; that leaves rows 0 and 7, each given as
    // ID and type.
    EXPECT_EQ(served(nested(monserver::sql::kMaxNesting / 2)), (std::vector<std::string>{"0", "T", "7", "T"}));
    // One level more adds two parentheses, which passes the limit.
    auto parsed = parseSelect(nested(monserver::sql::kMaxNesting / 2 + 1));
    ASSERT_TRUE(std::holds_alternative<Error>(parsed));
    EXPECT_NE(std::get<Error>(parsed).message.find("parentheses nested deeper than 64"), std::string::npos);
}

// The limit holds whether or not the condition bounds the rows beforehand
// (an OR of IDs does, and room for them is made after the first row).
TEST_F(RunSelect, AnAnswerPastTheLimitIsNotBuilt) {
    // Three ways to the rows: IDs alone, an OR in which a text comparison keeps the IDs from
    // bounding the rows, and the whole table.
    for (const char *where : {"WHERE ID = 0 OR ID = 42 OR ID = 999 OR ID = 5", "WHERE ID = 0 OR TEXT = '1e0' OR ID = 42",
                              ""}) {
        SCOPED_TRACE(where);
        auto parsed = parseSelect(std::string("SELECT * FROM TQCAT.EVNTSERVER ") + where);
        const auto &select = std::get<monserver::sql::Select>(parsed);
        // A first run with ample room measures the full answer, so the limits below follow its
        // real size and need no change when the envelope does.
        const auto whole = monserver::runSelect(db_, select, 1 << 20);
        ASSERT_FALSE(whole.tooLarge);
        const std::size_t size = whole.envelope.size();
        // The limit is inclusive: an answer of exactly that size is still given. Half of it must
        // be refused, with an empty envelope rather than a shortened one.
        EXPECT_FALSE(monserver::runSelect(db_, select, size).tooLarge);
        const auto cut = monserver::runSelect(db_, select, size / 2);
        EXPECT_TRUE(cut.tooLarge);
        EXPECT_TRUE(cut.envelope.empty());
    }
}

// A comparison of ID with a text value selects the rows that the database's
// own "ID = ?" selects for that value (the sql fuzz target once found a text
// holding a NUL that matched ID 5 for '5' NUL 'x', where the database matches
// nothing).
class SelectById : public RunSelect {
protected:
    // The IDs the server selects for WHERE ID = 'value'.
    std::vector<std::string> servedFor(const std::string &value) {
        std::string quoted;
        // Doubles each quote, as the literal requires, and passes other bytes through unchanged, a
        // NUL included. The string carries its length, so the text after a NUL still reaches the
        // parser.
        for (char c : value) quoted += c == '\'' ? std::string("''") : std::string(1, c);
        auto parsed = parseSelect("SELECT ID FROM TQCAT.EVNTSERVER WHERE ID = '" + quoted + "'");
        const auto *select = std::get_if<monserver::sql::Select>(&parsed);
        if (select == nullptr) return {"(refused)"};
        const auto outcome = monserver::runSelect(db_, *select, 1 << 20);
        EXPECT_EQ(outcome.rc, SQLITE_OK) << outcome.error;
        auto answer = soaptest::readTable(outcome.envelope);
        const auto *table = std::get_if<soaptest::Table>(&answer);
        if (table == nullptr) return {"(unreadable answer)"};
        return table->values;
    }

    // The IDs the database selects for ID = ?1 with the value bound as text.
    std::vector<std::string> databaseFor(const std::string &value) {
        sqlite3_stmt *stmt = nullptr;
        // The table is named without TQCAT, which SQLite resolves by searching the attached
        // databases; no other table has that name here. The value is bound instead of written into
        // the statement because SQLite stops reading SQL text at the first NUL.
        EXPECT_EQ(sqlite3_prepare_v2(db_, "SELECT ID FROM EVNTSERVER WHERE ID = ?1 ORDER BY ID", -1,
                                     &stmt, nullptr),
                  SQLITE_OK);
        // The explicit length keeps the bytes after a NUL, which a length of -1 would cut off.
        // Parameters are numbered from 1, and SQLITE_TRANSIENT makes SQLite take its own copy.
        sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        std::vector<std::string> ids;
        // The ID is the integer key and cannot be NULL, so the text needs no null check, unlike in
        // database().
        while (sqlite3_step(stmt) == SQLITE_ROW)
            ids.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
        return ids;
    }
};

// Only agreement with SQLite is asked for, not a fixed list of matches. SQLite reads ' 5', '05'
// and '5e0' as 5 and finds that row, while '5x' and the empty text find none.
TEST_F(SelectById, TextValuesMatchAsTheDatabaseMatchesThem) {
    using namespace std::string_literals;
    // The s suffix keeps the bytes after a NUL, which a plain literal would lose on its way into
    // the string. The last value is written in two pieces because \0 followed directly by 5 would
    // be read as one octal escape.
    const std::string values[] = {
        "5", " 5", "5 ", "05", "+5", "5.0", "5e0", "5x", "x", "",
        "5\0x"s, "5\0"s, "\0"s, "\0" "5"s,
    };
    for (const std::string &value : values) {
        // The byte count tells apart values that look alike when printed, such as "5" with and
        // without a NUL at its end.
        SCOPED_TRACE("value of " + std::to_string(value.size()) + " bytes: " + value);
        EXPECT_EQ(servedFor(value), databaseFor(value));
    }
}

}  // namespace
