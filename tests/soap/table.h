// Tables for tests: an envelope written from values, and an answer read
// into plain strings, so that a test compares values with ==.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "soap/soap.h"

namespace soaptest {

struct Table {
    std::vector<std::string> columns;
    std::size_t rowCount = 0;
    std::vector<std::string> values;  // row-major, rowCount * columns.size()
};

// A <QueryResponse> of whole rows of columns.size() values, from the writer
// the server uses.
inline std::string tableEnvelope(const std::vector<std::string> &columns,
                                 const std::vector<std::string> &rowMajorValues) {
    soap::TableWriter writer(columns);
    std::vector<std::string_view> row(columns.size());
    for (std::size_t start = 0; !columns.empty() && start + columns.size() <= rowMajorValues.size();
         start += columns.size()) {
        for (std::size_t c = 0; c < columns.size(); ++c) row[c] = rowMajorValues[start + c];
        writer.row(row.data());
    }
    return writer.finish();
}

// The answer as the host's reader reads it.
inline std::variant<Table, soap::Error> readTable(std::string_view envelope) {
    auto parsed = soap::parsePackedTable(envelope);
    if (auto *error = std::get_if<soap::Error>(&parsed)) return std::move(*error);
    auto &packed = std::get<soap::PackedTable>(parsed);
    Table table;
    table.columns = std::move(packed.columns);
    table.rowCount = packed.rowCount;
    for (std::size_t i = 0; i < packed.size(); ++i) table.values.emplace_back(packed.value(i));
    return table;
}

}  // namespace soaptest
