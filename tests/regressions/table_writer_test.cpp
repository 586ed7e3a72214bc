// A table writer takes a row whose values are empty views without storage,
// as a NULL column reads.
// Found by the server fuzz target: the empty values reached memcpy with a
// null source, which is undefined even for zero bytes.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "soap/soap.h"
#include "tests/soap/table.h"

namespace {

TEST(TableWriter, TakesEmptyValuesWithoutStorage) {
    const std::vector<std::string> columns = {"ID", "TEXT", "PORT"};
    soap::TableWriter writer(columns);
    const std::string_view none[] = {std::string_view(), std::string_view(), std::string_view()};
    const std::string_view some[] = {"7", std::string_view(), "a&b"};
    writer.row(none);
    writer.row(some);
    auto read = soaptest::readTable(writer.finish());
    const auto *table = std::get_if<soaptest::Table>(&read);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->values, (std::vector<std::string>{"", "", "", "7", "", "a&b"}));
}

}  // namespace
