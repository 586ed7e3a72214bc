// The services that moncli exports to command modules (host/vieweventdest.h).
#include "moncli/exports.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <optional>
#include <utility>

#include "host/vieweventdest.h"
#include "moncli/codes.h"
#include "moncli/host.h"
#include "moncli/hosttrace.h"
#include "terminal/escape.h"
#include "soap/soap.h"

MONCLI_TRACE_UNIT();

namespace moncli {
namespace {

// The session behind a command's opaque parameter; only the one moncli
// handed out is accepted.
Session *sessionOf(void *opaque) {
    Session *current = hostState().session;
    return opaque != nullptr && opaque == current ? current : nullptr;
}

std::vector<std::string> paramsOf(char **params, int count) {
    std::vector<std::string> out;
    if (params == nullptr) return out;
    for (int i = 0; i < count; ++i) out.emplace_back(params[i] != nullptr ? params[i] : "");
    return out;
}

const Message *lookup(const char *key, const char *messageFile) {
    HostState &host = hostState();
    if (key == nullptr || messageFile == nullptr || host.catalogs == nullptr) return nullptr;
    const Catalog *catalog = host.catalogs->get(messageFile);
    return catalog != nullptr ? catalog->find(key) : nullptr;
}

// The values of an answer as the C array of parseSoapResponseIntoArray: each
// value goes from the table reader straight into its malloc'ed string.
class ValueArray final : public soap::TableSink {
public:
    explicit ValueArray(int columnCount) : columnCount_(static_cast<std::size_t>(columnCount)) {}
    ~ValueArray() override {
        if (array_ == nullptr) return;
        for (std::size_t i = 0; i < filled_; ++i) std::free(array_[i]);
        std::free(array_);
    }
    ValueArray(const ValueArray &) = delete;
    ValueArray &operator=(const ValueArray &) = delete;

    bool begin(const std::vector<std::string> &columns, std::size_t rowCount) override {
        if (rowCount == 0) return true;  // nothing to hand out, whatever the columns
        columns_ = columns.size();
        if (columns_ != columnCount_ || rowCount > static_cast<std::size_t>(INT_MAX) / columnCount_) {
            status_ = kParseShape;
            return false;
        }
        array_ = static_cast<char **>(std::calloc(rowCount * columnCount_, sizeof(char *)));
        if (array_ == nullptr) {
            status_ = kParseNoMemory;
            return false;
        }
        rowCount_ = rowCount;
        return true;
    }
    bool value(std::string_view text) override {
        auto *copy = static_cast<char *>(std::malloc(text.size() + 1));
        if (copy == nullptr) {
            status_ = kParseNoMemory;
            return false;
        }
        std::memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        array_[filled_++] = copy;
        return true;
    }

    ParseStatus status() const { return status_; }  // kParseOk unless the sink stopped the reading
    std::size_t columns() const { return columns_; }
    int rowCount() const { return static_cast<int>(rowCount_); }
    // The array, now the caller's; null without rows.
    char **release() { return std::exchange(array_, nullptr); }

private:
    std::size_t columnCount_;
    std::size_t columns_ = 0;
    std::size_t rowCount_ = 0;
    char **array_ = nullptr;
    std::size_t filled_ = 0;
    ParseStatus status_ = kParseOk;
};

// The IDs of a one-column answer, each as the C string a command would see.
class IdList final : public soap::TableSink {
public:
    bool begin(const std::vector<std::string> &columns, std::size_t rowCount) override {
        wrongShape_ = rowCount > 0 && columns.size() != 1;
        return !wrongShape_;
    }
    bool value(std::string_view text) override {
        ids_.emplace_back(text.substr(0, text.find('\0')));
        return true;
    }
    bool wrongShape() const { return wrongShape_; }
    std::list<std::string> &ids() { return ids_; }

private:
    std::list<std::string> ids_;
    bool wrongShape_ = false;
};

// What the user learns of an answer that no reader could use.
void noteUnusable(const soap::Error &e) {
    hostState().notes.push_back("the server's answer is not a usable SOAP envelope: " + e.message);
}

}  // namespace

HostState &hostState() {
    static HostState state;
    return state;
}

std::string messageText(const char *key, const std::vector<std::string> &params,
                        const char *messageFile) {
    if (const Message *m = lookup(key, messageFile)) return fillParameters(m->text, params);
    std::string text = key != nullptr ? key : "(no message key)";
    for (std::size_t i = 0; i < params.size(); ++i) text += (i == 0 ? ": " : ", ") + params[i];
    return text;
}

}  // namespace moncli

using moncli::hostState;

extern "C" {

bool getUserAuthorization(void) {
    MONCLI_TRACE_SCOPE(t, "getUserAuthorization");
    moncli::Session *session = hostState().session;
    return t.exit(__LINE__, session != nullptr && session->hasRight());
}

int GetEventID(std::list<std::string> *existingIds, void *session) {
    MONCLI_TRACE_SCOPE(t, "GetEventID");
    moncli::Session *s = moncli::sessionOf(session);
    if (existingIds == nullptr || s == nullptr) return t.exit(__LINE__, int{moncli::kSoapBadCall});
    // Read into a list of our own, which joins the caller's whole once every
    // ID is read, so that a failed reading appends nothing.
    moncli::IdList list;
    // A server in this process hands the IDs over without an envelope.
    if (std::optional<int> direct = s->eventIds(list.ids())) {
        if (*direct != moncli::kSoapOk) return t.exit(__LINE__, *direct);
        MONCLI_TRACE_DETAIL(t, "%zu event destinations", list.ids().size());
        existingIds->splice(existingIds->end(), list.ids());
        return t.exit(__LINE__, int{moncli::kSoapOk});
    }
    const char *response = nullptr;
    int status = s->query("SELECT ID FROM TQCAT.EVNTSERVER", &response);
    if (status != moncli::kSoapOk) return t.exit(__LINE__, status);
    const std::optional<soap::Error> failure = soap::readTable(response, list, 1);
    if (failure || list.wrongShape()) {
        if (failure && failure->kind != soap::Error::Fault && failure->kind != soap::Error::Shape)
            moncli::noteUnusable(*failure);
        else
            s->note("the server's list of event destination IDs is not a one-column table");
        return t.exit(__LINE__, int{moncli::kSoapGarbled});
    }
    MONCLI_TRACE_DETAIL(t, "%zu event destinations", list.ids().size());
    existingIds->splice(existingIds->end(), list.ids());
    return t.exit(__LINE__, int{moncli::kSoapOk});
}

int issueSoapRequest(void *session, const char *request, void * /*reserved*/, char **response,
                     void * /*requestContext*/) {
    MONCLI_TRACE_SCOPE(t, "issueSoapRequest");
    if (response != nullptr) *response = nullptr;
    moncli::Session *s = moncli::sessionOf(session);
    if (request == nullptr || response == nullptr || s == nullptr)
        return t.exit(__LINE__, int{moncli::kSoapBadCall});
    MONCLI_TRACE_DETAIL(t, "request [%s]", request);
    const char *answer = nullptr;
    int status = s->query(request, &answer);
    // The answer is host-owned and read-only; the interface's type is not const.
    *response = const_cast<char *>(answer);
    return t.exit(__LINE__, status);
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    MONCLI_TRACE_SCOPE(t, "parseSoapResponseIntoArray");
    if (rowCount != nullptr) *rowCount = 0;
    if (values != nullptr) *values = nullptr;
    if (response == nullptr || rowCount == nullptr || values == nullptr || columnCount < 1)
        return t.exit(__LINE__, int{moncli::kParseBadCall});

    moncli::ValueArray array(columnCount);
    if (const std::optional<soap::Error> e =
            soap::readTable(response, array, static_cast<std::size_t>(columnCount))) {
        MONCLI_TRACE_ERROR(t, "unusable response (%d): %s %s", static_cast<int>(e->kind),
                           e->code.c_str(), e->message.c_str());
        if (e->kind == soap::Error::Fault) return t.exit(__LINE__, int{moncli::kParseFault});
        if (e->kind == soap::Error::Shape) return t.exit(__LINE__, int{moncli::kParseShape});
        // The command says only that it found no rows; the user learns why.
        moncli::noteUnusable(*e);
        return t.exit(__LINE__, int{moncli::kParseMalformed});
    }
    if (array.status() == moncli::kParseShape)
        MONCLI_TRACE_ERROR(t, "rows of %zu columns, %d expected", array.columns(), columnCount);
    if (array.status() != moncli::kParseOk) return t.exit(__LINE__, int{array.status()});
    *rowCount = array.rowCount();
    *values = array.release();
    return t.exit(__LINE__, int{moncli::kParseOk});
}

const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag) {
    moncli::HostState &host = hostState();
    std::vector<std::string> values = moncli::paramsOf(params, paramCount);
    if (mode == 0 && values.empty()) {
        // The catalog's own text, a C string that lives as long as the process.
        if (const moncli::Message *m = moncli::lookup(key, messageFile)) return m->text.data();
    }
    // Kept until the command returns.
    host.texts.push_back(moncli::messageText(key, values, messageFile));
    if (mode != 0) {
        // Shown with the parameters escaped; the command gets them as they are.
        for (std::string &v : values) v = terminal::escape(v);
        std::string line = flag != 0 && key != nullptr ? std::string(key) + ": " : std::string();
        line += moncli::messageText(key, values, messageFile);
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), host.messages);
        std::fflush(host.messages);
    }
    return host.texts.back().c_str();
}

int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int kind) {
    MONCLI_TRACE_SCOPE(t, "vOutputResourceData");
    if (headerKeys == nullptr || *headerKeys == nullptr || rowCount < 0 || columnCount < 1 ||
        (rowCount > 0 && (cells == nullptr || *cells == nullptr)))
        return t.exit(__LINE__, int{moncli::kOutputBadCall});
    moncli::HostState &host = hostState();
    ++host.tables;
    // A person reads what a change did in its messages.
    if (kind == VED_OUTPUT_CHANGES && host.format == moncli::Format::Table)
        return t.exit(__LINE__, int{moncli::kOutputOk});
    if (kind == VED_OUTPUT_DOCUMENT) {
        if (rowCount != 1 || columnCount != 1 || (*cells)[0] == nullptr)
            return t.exit(__LINE__, int{moncli::kOutputBadCall});
        const std::size_t size = std::strlen((*cells)[0]);
        if (std::fwrite((*cells)[0], 1, size, host.out) != size || std::fflush(host.out) != 0) {
            host.notes.push_back(std::string("cannot write the document to standard output: ") +
                                 std::strerror(errno));
            return t.exit(__LINE__, int{moncli::kOutputWriteFailed});
        }
        return t.exit(__LINE__, int{moncli::kOutputOk});
    }
    moncli::Table table;
    for (int c = 0; c < columnCount; ++c) {
        const char *key = (*headerKeys)[c];
        const moncli::Message *m = moncli::lookup(key, messageFile);
        moncli::Column &column = table.columns.emplace_back();
        column.header = m != nullptr ? m->text : (key != nullptr ? key : "");
        column.field = m != nullptr && !m->field.empty() ? m->field : column.header;
        column.number = moncli::isNumberField(column.field);
        column.optional = moncli::isOptionalField(column.field);
    }
    table.cells = rowCount > 0 ? *cells : nullptr;
    table.rowCount = static_cast<std::size_t>(rowCount);
    // The family's filler text (013U) marks an address cell without an address.
    if (const moncli::Message *filler = moncli::lookup("013U", messageFile))
        table.filler = filler->text;
    std::string error;
    if (!moncli::write(host.out, host.format, table, error)) {
        MONCLI_TRACE_ERROR(t, "writing the table failed: %s", error.c_str());
        host.notes.push_back("cannot write the table to standard output: " + error);
        return t.exit(__LINE__, int{moncli::kOutputWriteFailed});
    }
    return t.exit(__LINE__, int{moncli::kOutputOk});
}

}  // extern "C"
