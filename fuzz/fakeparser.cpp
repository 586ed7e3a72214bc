// A stand-in for the host's SOAP response parser, for targets that fuzz the
// command rather than the parser: the response is rows separated by '\n',
// values by '\t'. A row of the wrong width fails with 3, as a real parser
// refuses a row of the wrong shape.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "util/cstr.h"

extern "C" int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                                          char ***values) {
    VED_FUZZ_CHECK(response != nullptr && rowCount != nullptr && values != nullptr);
    VED_FUZZ_CHECK(columnCount > 0);
    std::vector<std::string_view> cells;
    std::string_view rest(response);
    int rows = 0;
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view row = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        int width = 0;
        while (true) {
            std::size_t tab = row.find('\t');
            cells.push_back(row.substr(0, tab));
            ++width;
            if (tab == std::string_view::npos) break;
            row = row.substr(tab + 1);
        }
        if (width != columnCount) return 3;
        ++rows;
    }
    auto **array = static_cast<char **>(std::malloc(sizeof(char *) * (cells.size() + 1)));
    VED_FUZZ_CHECK(array != nullptr);
    for (std::size_t i = 0; i < cells.size(); ++i) array[i] = ved::copyText(cells[i]);
    *rowCount = rows;
    *values = array;
    return 0;
}
