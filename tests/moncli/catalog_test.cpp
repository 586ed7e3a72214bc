#include "moncli/catalog.h"
#include "moncli/rights.h"
#include "tests/support/tempdir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace {

TEST(Catalog, ReadsTextsFieldsAndCommands) {
    std::string error;
    auto catalog = moncli::Catalog::parse(R"(<?xml version="1.0"?>
        <messages commands="viewthing listthing">
          <message key="001U" field="id">Server &lt;ID&gt;</message>
          <message key="004I">Missing: %1</message>
          <message key="005E"><![CDATA[Use <-i> & co]]></message>
        </messages>)",
                                          error);
    ASSERT_NE(catalog, nullptr) << error;
    ASSERT_NE(catalog->find("001U"), nullptr);
    EXPECT_EQ(catalog->find("001U")->text, "Server <ID>");
    EXPECT_EQ(catalog->find("001U")->field, "id");
    EXPECT_EQ(catalog->find("004I")->field, "");
    EXPECT_EQ(catalog->find("005E")->text, "Use <-i> & co");
    EXPECT_EQ(catalog->find("999E"), nullptr);
    EXPECT_TRUE(catalog->serves("listthing"));
    EXPECT_FALSE(catalog->serves("list"));
}

TEST(Catalog, RefusesFilesThatAreNotMessageFiles) {
    struct Case { const char *xml; const char *why; };
    const Case cases[] = {
        {"<messages><message key='1'>a</messages>", "mismatch"},
        {"<texts/>", "no <messages>"},
        {"<messages><message>a</message></messages>", "without a key"},
        {"<messages><message key='001E'>a</message><message key='001E'>b</message></messages>",
         "appears twice"},
        {"<messages><status>done</status></messages>", "code is not 0 to 63"},
        {"<messages><status code='64'>past a command's range</status></messages>", "code is not 0 to 63"},
        {"<messages><status code='7x'>a</status></messages>", "code is not 0 to 63"},
    };
    for (const Case &c : cases) {
        std::string error;
        EXPECT_EQ(moncli::Catalog::parse(c.xml, error), nullptr) << c.xml;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(Catalog, CommandsDeclareTheRightTheyNeed) {
    std::string error;
    auto catalog = moncli::Catalog::parse(R"(<messages commands="oldthing">
          <command name="viewthing" right="view"/>
          <command name="dropthing" right="edit"/>
        </messages>)",
                                          error);
    ASSERT_NE(catalog, nullptr) << error;
    EXPECT_EQ(catalog->rightFor("viewthing"), "view");
    EXPECT_EQ(catalog->rightFor("dropthing"), "edit");
    EXPECT_EQ(catalog->rightFor("oldthing"), "");
    EXPECT_EQ(catalog->rightFor("other"), "");
    for (const char *name : {"viewthing", "dropthing", "oldthing"})
        EXPECT_TRUE(catalog->serves(name)) << name;

    struct Case { const char *xml; const char *why; };
    const Case cases[] = {
        {"<messages><command name='x' right='admin'/></messages>", "right 'admin'"},
        {"<messages><command name='x'/></messages>", "right ''"},
        {"<messages><command right='view'/></messages>", "without a name"},
        {"<messages><command name='x' right='view'/><command name='x' right='edit'/></messages>",
         "command x appears twice"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(moncli::Catalog::parse(c.xml, error), nullptr) << c.xml;
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
}

TEST(Catalog, FillsParameters) {
    struct Case { const char *text; std::vector<std::string> params; const char *expected; };
    const Case cases[] = {
        {"IDs %1 missing", {"8,9"}, "IDs 8,9 missing"},
        {"%2 before %1", {"a", "b"}, "b before a"},
        {"100%% sure, %1%", {"x"}, "100% sure, x%"},
        {"no parameter %2", {"only one"}, "no parameter %2"},
        {"%1 keeps %2 literally", {"%2", "no"}, "%2 keeps no literally"},
        {"", {"a"}, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(moncli::fillParameters(c.text, c.params), c.expected);
}

class CatalogFolder : public testing::Test {
protected:
    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name) << text;
    }
    test_support::TempDir tmp_;
    std::string dir_ = tmp_.path();
};

TEST_F(CatalogFolder, WarnsOnceAboutAnUnusableFile) {
    write("broken.xml", "<messages>");
    std::vector<std::string> warnings;
    moncli::Catalogs catalogs(dir_, [&](const std::string &w) { warnings.push_back(w); });
    EXPECT_EQ(catalogs.get("broken.xml"), nullptr);
    EXPECT_EQ(catalogs.get("broken.xml"), nullptr);
    EXPECT_EQ(catalogs.get("absent.xml"), nullptr);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("broken.xml"), std::string::npos);
    EXPECT_NE(warnings[1].find("absent.xml"), std::string::npos);
}

TEST_F(CatalogFolder, FindsTheFileThatServesACommand) {
    write("a.xml", "<messages commands='other'><message key='001E'>other</message></messages>");
    write("b.xml", "<messages commands='mine'><message key='001E'>mine</message></messages>");
    write("c.txt", "<messages commands='mine'><message key='001E'>not xml</message></messages>");
    moncli::Catalogs catalogs(dir_, nullptr);
    const moncli::Catalog *c = catalogs.forCommand("mine");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->find("001E")->text, "mine");
    EXPECT_EQ(catalogs.forCommand("nobody"), nullptr);
}

// The right asked for: what the command declares, else edit.
TEST_F(CatalogFolder, TheRightIsTheCommandsOwnElseEdit) {
    write("a.xml", "<messages commands='old'><command name='look' right='view'/>"
                   "<command name='change' right='edit'/></messages>");
    write("b.xml", "<messages><command name='x' right='bogus'/></messages>");
    std::vector<std::string> warnings;
    moncli::Catalogs catalogs(dir_, [&](const std::string &w) { warnings.push_back(w); });
    EXPECT_EQ(moncli::rightFor("look", catalogs), "view");
    EXPECT_EQ(moncli::rightFor("change", catalogs), "edit");
    EXPECT_EQ(moncli::rightFor("old", catalogs), "edit");
    EXPECT_EQ(moncli::rightFor("x", catalogs), "edit");
    EXPECT_EQ(moncli::rightFor("unknown", catalogs), "edit");
    moncli::Catalogs none(dir_ + "/absent", nullptr);
    EXPECT_EQ(moncli::rightFor("look", none), "edit");
}

TEST(Catalog, EachCommandGivesTheStatusesNamedForItAndThoseOfAll) {
    std::string error;
    auto catalog = moncli::Catalog::parse(R"(<messages commands="viewthing listthing">
          <status code="0">done</status>
          <status code="3" commands=" listthing  other ">not found</status>
          <status code="6" commands="viewthing">bad</status>
        </messages>)",
                                          error);
    ASSERT_NE(catalog, nullptr) << error;
    auto codes = [&](const char *command) {
        std::vector<int> out;
        for (const moncli::Status *s : catalog->statusesOf(command)) out.push_back(s->code);
        return out;
    };
    EXPECT_EQ(codes("viewthing"), (std::vector<int>{0, 6}));
    EXPECT_EQ(codes("listthing"), (std::vector<int>{0, 3}));
    EXPECT_EQ(codes("unnamed"), (std::vector<int>{0}));
    EXPECT_EQ(catalog->statuses()[1].text, "not found");
    EXPECT_EQ(catalog->statuses()[1].commands, (std::vector<std::string_view>{"listthing", "other"}));
}

// What a catalog hands out stays its own: the text it was parsed from may go.
TEST(Catalog, KeepsItsValuesAfterTheTextItWasParsedFromIsGone) {
    std::string xml = R"(<messages commands="oldthing">
          <command name="viewthing" right="view"/>
          <message key="001U" field="id">Server ID</message>
          <status code="3" commands="viewthing">not found</status>
        </messages>)";
    std::string error;
    auto catalog = moncli::Catalog::parse(xml, error);
    ASSERT_NE(catalog, nullptr) << error;
    xml.assign(xml.size(), 'x');
    std::string().swap(xml);
    const moncli::Message *m = catalog->find("001U");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text, "Server ID");
    EXPECT_EQ(m->text.data()[m->text.size()], '\0') << "handed to modules as a C string";
    EXPECT_EQ(m->field, "id");
    EXPECT_EQ(catalog->rightFor("viewthing"), "view");
    EXPECT_TRUE(catalog->serves("oldthing"));
    ASSERT_EQ(catalog->statuses().size(), 1u);
    EXPECT_EQ(catalog->statuses()[0].commands, (std::vector<std::string_view>{"viewthing"}));
    EXPECT_EQ(catalog->statuses()[0].text, "not found");
}

// The README's table of exit statuses as the message file makes it: a row
// per <status>, the commands without their common ending.
std::string statusTable(const moncli::Catalog &catalog) {
    std::string table = "| status | commands | meaning |\n|---|---|---|\n";
    for (const moncli::Status &s : catalog.statuses()) {
        std::string commands;
        for (std::string_view c : s.commands) {
            if (!commands.empty()) commands += ", ";
            commands += '`';
            commands.append(c.substr(0, c.size() - (c.ends_with("eventdest") ? 9 : 0)));
            commands += '`';
        }
        table.append("| ").append(std::to_string(s.code)).append(" | ");
        table.append(commands.empty() ? "all" : commands).append(" | ").append(s.text).append(" |\n");
    }
    return table;
}

TEST(ShippedMessageFile, TheReadmeShowsItsTableOfExitStatuses) {
    std::string error;
    auto catalog = moncli::Catalog::load(MONCLI_MESSAGES_DIR "/qareventdestUsg.xml", error);
    ASSERT_NE(catalog, nullptr) << error;
    std::ifstream in(VED_README);
    std::stringstream text;
    text << in.rdbuf();
    const std::string readme = text.str();
    const std::string marker = "<!-- exit statuses: moncli/messages/qareventdestUsg.xml -->\n";
    const std::size_t at = readme.find(marker);
    ASSERT_NE(at, std::string::npos) << "the README has no " << marker;
    const std::size_t start = at + marker.size();
    const std::size_t end = readme.find("\n\n", start);
    EXPECT_EQ(readme.substr(start, end == std::string::npos ? end : end + 1 - start), statusTable(*catalog))
        << "write the README's table as the message file has it";
}

TEST(ShippedMessageFile, DeclaresTheRightOfEachCommand) {
    std::string error;
    auto catalog = moncli::Catalog::load(MONCLI_MESSAGES_DIR "/qareventdestUsg.xml", error);
    ASSERT_NE(catalog, nullptr) << error;
    const std::pair<const char *, const char *> rights[] = {
        {"vieweventdest", "view"},   {"listeventdest", "view"},  {"createeventdest", "edit"},
        {"editeventdest", "edit"},   {"deleteeventdest", "edit"},
    };
    for (const auto &[command, right] : rights) EXPECT_EQ(catalog->rightFor(command), right) << command;
}

TEST(ShippedMessageFile, HoldsEveryKeyTheCommandsUse) {
    std::string error;
    auto catalog = moncli::Catalog::load(MONCLI_MESSAGES_DIR "/qareventdestUsg.xml", error);
    ASSERT_NE(catalog, nullptr) << error;
    EXPECT_TRUE(catalog->serves("vieweventdest"));
    for (int i = 1; i <= 17; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "%03dU", i);
        EXPECT_NE(catalog->find(key), nullptr) << key;
    }
    for (const char *key : {"001E", "002E", "003E", "004I", "005E", "006E", "007E", "008E",
                            "009E", "099E"})
        EXPECT_NE(catalog->find(key), nullptr) << key;
    // Messages with a parameter show it.
    for (const char *key : {"003E", "004I", "006E", "007E", "008E", "009E"})
        EXPECT_NE(catalog->find(key)->text.find("%1"), std::string::npos) << key;
    // Column names in JSON output are distinct.
    std::set<std::string_view> fields;
    for (const char *key : {"001U", "002U", "003U", "004U", "005U", "006U", "007U", "008U",
                            "009U", "010U", "011U", "012U", "017U"}) {
        EXPECT_FALSE(catalog->find(key)->field.empty()) << key;
        EXPECT_TRUE(fields.insert(catalog->find(key)->field).second) << key;
    }
}

}  // namespace
