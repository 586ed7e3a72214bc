// A table writer takes a row whose values are empty views without storage,
// as a NULL column reads, both for the envelope and for the rows it keeps.
// Found by the server fuzz target: the empty values reached memcpy with a
// null source, which is undefined even for zero bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soap/soap.h"

namespace {

TEST(TableWriter, TakesEmptyValuesWithoutStorage) {
    const std::vector<std::string> columns = {"ID", "TEXT", "PORT"};
    for (bool keepRows : {false, true}) {
        SCOPED_TRACE(keepRows ? "keeping rows" : "envelope only");
        soap::TableWriter writer(columns, keepRows);
        const std::string_view none[] = {std::string_view(), std::string_view(), std::string_view()};
        const std::string_view some[] = {"7", std::string_view(), "a&b"};
        writer.row(none);
        writer.row(some);
        auto read = soap::parseTable(writer.finish());
        const auto *table = std::get_if<soap::Table>(&read);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(table->values, (std::vector<std::string>{"", "", "", "7", "", "a&b"}));
        if (keepRows) {
            const soap::PackedTable kept = writer.takeRows();
            ASSERT_EQ(kept.size(), 6u);
            for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept.value(i), table->values[i]);
        }
    }
}

}  // namespace
