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

using Table = soap::Table;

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
    return soap::parseTable(envelope);
}

// The first value of each row of an answer, or the Fault's "word: message".
inline std::vector<std::string> firstColumn(std::string_view envelope) {
    auto parsed = readTable(envelope);
    if (const auto *fault = std::get_if<soap::Error>(&parsed)) return {fault->message};
    const auto &table = std::get<Table>(parsed);
    std::vector<std::string> out;
    for (std::size_t r = 0; r < table.rowCount; ++r) out.emplace_back(table.values[r * table.columns.size()]);
    return out;
}

}  // namespace soaptest
