// The result table fed through the host's real SOAP response parser: the
// input is the response text. moncli's services and trace facility (all
// levels on, written to a private scratch file) stand around the module's displayInfo,
// with the real message file, and the table is rendered in each format.
//
// Checked: an answer the parser accepts with rows gives result 0, an
// untouched message buffer and a table of that many rows (counted in the
// CSV rendering); anything else gives 6 and exactly "002E@S", and nothing
// is printed; nothing is written past the message buffer; nothing leaks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <unistd.h>

#include "fuzz/check.h"
#include "fuzz/input.h"
#include "host/vieweventdest.h"
#include "moncli/host.h"
#include "moncli/trace.h"

namespace {

// Records of a CSV text: line ends outside quotes.
std::size_t csvRecords(std::string_view csv) {
    std::size_t records = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < csv.size(); ++i) {
        if (csv[i] == '"') quoted = !quoted;
        else if (!quoted && csv[i] == '\r' && i + 1 < csv.size() && csv[i + 1] == '\n') ++records;
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    moncli::trace::Settings settings;
    settings.rules.push_back({RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR, {}});
    // The trace file must be a private regular file: a scratch one, unlinked
    // once open, so that nothing is left behind however the run ends.
    char path[] = "/tmp/displayinfo_fuzz_trace.XXXXXX";
    const int fd = mkstemp(path);
    VED_FUZZ_CHECK(fd >= 0);
    close(fd);
    settings.file = path;
    std::string error;
    VED_FUZZ_CHECK(moncli::trace::configure(settings, error));
    unlink(path);
    moncli::HostState &host = moncli::hostState();
    host.catalogs = std::make_unique<moncli::Catalogs>(VED_FUZZ_MESSAGE_DIR, nullptr);
    host.messages = std::fopen("/dev/null", "w");
    VED_FUZZ_CHECK(host.messages != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    fuzzinput::CStrings response({text});  // up to its first NUL, as a C string
    const char *answer = response.data()[0];
    moncli::HostState &host = moncli::hostState();

    // What the parser makes of it on its own.
    int rows = -1;
    char **values = nullptr;
    int parsed = parseSoapResponseIntoArray(answer, &rows, 7, &values);
    if (parsed == 0 && values != nullptr) deleteValuesArray(values, rows * 7);
    const bool table = parsed == 0 && rows > 0;

    const moncli::Format formats[] = {moncli::Format::Csv, moncli::Format::Table,
                                      moncli::Format::Json};
    for (moncli::Format format : formats) {
        char *printed = nullptr;
        std::size_t printedSize = 0;
        host.out = open_memstream(&printed, &printedSize);
        VED_FUZZ_CHECK(host.out != nullptr);
        host.format = format;
        fuzzinput::MessageBuffer buffer;

        int result = displayInfo(buffer.slot(), answer);

        std::fclose(host.out);
        host.out = stdout;
        const std::string output(printed, printedSize);
        std::free(printed);
        host.endCommand();
        host.notes.clear();

        buffer.checkBounds();
        if (table) {
            VED_FUZZ_CHECK(result == 0);
            VED_FUZZ_CHECK(buffer.untouched());
            if (format == moncli::Format::Csv)
                VED_FUZZ_CHECK(csvRecords(output) == static_cast<std::size_t>(rows) + 1);
        } else {
            VED_FUZZ_CHECK(result == 6);
            VED_FUZZ_CHECK(buffer.text() == "002E@S");
            VED_FUZZ_CHECK(output.empty());
        }
    }
    return 0;
}
