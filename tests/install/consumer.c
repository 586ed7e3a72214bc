/* A host written in C against the installed vieweventdest.h alone: it
 * provides the services and the trace facility, loads the installed module,
 * registers it and drives the command, the result table and a shared
 * routine through the header's declarations; then it loads a command module
 * of another party, built the same way (thirdparty.c), and runs its command.
 * Exit status 0 when every check holds; otherwise each broken check is
 * printed. */
#include <vieweventdest.h>

#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(bool ok, const char *what) {
    if (ok) return;
    fprintf(stderr, "broken: %s\n", what);
    ++failures;
}

/* What the module did. */
static const CNT1_ModuleContents *registered = NULL;
static int events = 0, lines = 0, requests = 0;
static int printedRows = 0, printedColumns = 0;
static char firstCell[64] = "";
static char addressCell[64] = "";

/* Host services ----------------------------------------------------------- */

int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved) {
    registered = contents;
    return reserved == NULL ? 0 : 1;
}

int pymcnt1h(void) { return 0; }

bool getUserAuthorization(void) { return true; }

/* The list of existing IDs is a C++ standard list, which C cannot fill: this
 * host reports that the IDs are unknown. */
int GetEventID(void *existingIds, void *session) {
    (void)existingIds;
    (void)session;
    return 1;
}

int issueSoapRequest(void *session, const char *request, void *reserved, char **response,
                     void *requestContext) {
    (void)session, (void)request, (void)reserved, (void)response, (void)requestContext;
    ++requests;
    return 3;
}

int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values) {
    static const char *const row[] = {"5",     "ev5",     "T",   "events of the east",
                                      "ev1.example.net,ev2.example.net", "7001,7002", "Y"};
    (void)response;
    if (columnCount != 7) return 3;
    *values = malloc(7 * sizeof(char *));
    if (*values == NULL) return 5;
    for (int c = 0; c < 7; ++c) {
        (*values)[c] = malloc(strlen(row[c]) + 1);
        if ((*values)[c] == NULL) return 5;
        strcpy((*values)[c], row[c]);
    }
    *rowCount = 1;
    return 0;
}

const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag) {
    (void)params, (void)messageFile, (void)mode, (void)paramCount, (void)flag;
    return key;
}

int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int reserved) {
    (void)headerKeys, (void)messageFile, (void)reserved;
    printedRows = rowCount;
    printedColumns = columnCount;
    snprintf(firstCell, sizeof firstCell, "%s", (*cells)[0]);
    if (columnCount > 5) snprintf(addressCell, sizeof addressCell, "%s", (*cells)[5]);
    return 0;
}

/* Trace facility: everything on, each line formatted. */

unsigned RAS1_Sync(RAS1_Descriptor *d) {
    d->flags = RAS1_DETAIL | RAS1_FLOW | RAS1_ERROR;
    d->stamp = *d->syncCounter;
    return d->flags;
}

void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...) {
    (void)d, (void)line, (void)kind;
    ++events;
}

void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...) {
    char text[1024];
    va_list ap;
    (void)d, (void)line;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    ++lines;
}

/* Looks up an export into `slot`, whose type is the header's declaration. */
#define BIND(handle, name, slot)                                   \
    do {                                                           \
        void *symbol = dlsym((handle), name);                      \
        memcpy(&(slot), &symbol, sizeof(slot));                    \
        check((slot) != NULL, "the module exports " name);         \
    } while (0)

/* The other party's module: registered through the same records, its
 * command run with a short and with an over-long last argument. */
static void runThirdParty(const char *path) {
    void *module = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        ++failures;
        return;
    }
    __typeof__(&cnt1entd) registerModule = NULL;
    BIND(module, "cnt1entd", registerModule);
    if (registerModule == NULL) return;
    registered = NULL;
    registerModule();
    check(registered != NULL && strcmp(registered->name, "thirdparty") == 0 &&
              registered->entryCount == 1 && strcmp(registered->entries[0].name, "echodest") == 0,
          "the other module registers its command");
    if (registered == NULL) return;

    static char longArgument[CNT1_MESSAGE_BUFFER_SIZE + 100];
    memset(longArgument, 'x', sizeof longArgument - 1);
    char buffer[CNT1_MESSAGE_BUFFER_SIZE];
    char *messageBuffer = buffer;
    char args[][24] = {"moncli", "echodest", "ev1.example.net"};
    char *commandLine[] = {args[0], args[1], args[2]};
    char yes = '?', no = '?';
    int eventsBefore = events;
    int result = registered->entries[0].function(3, commandLine, &messageBuffer, NULL, 0, NULL,
                                                 &yes, &no, NULL);
    check(result == 0 && strcmp(buffer, "001I@S@1@ev1.example.net") == 0,
          "the other command leaves its message reference");
    check(yes == 'Y' && no == 'N' && events == eventsBefore + 2,
          "the other command sets the flags and traces entry and exit");
    commandLine[2] = longArgument;
    result = registered->entries[0].function(3, commandLine, &messageBuffer, NULL, 0, NULL,
                                             &yes, &no, NULL);
    check(result == 0 && strlen(buffer) == CNT1_MESSAGE_BUFFER_SIZE - 1,
          "the other command fills the buffer to its capacity and no further");
    dlclose(module);
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: consumer MODULE OTHER-MODULE\n");
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (module == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
        return 1;
    }
    __typeof__(&cnt1entd) registerModule = NULL;
    __typeof__(&vieweventdest) command = NULL;
    __typeof__(&displayInfo) table = NULL;
    __typeof__(&getDelimitedStringFromArray) join = NULL;
    __typeof__(&getBuildInfo) buildInfo = NULL;
    BIND(module, "cnt1entd", registerModule);
    BIND(module, "vieweventdest", command);
    BIND(module, "displayInfo", table);
    BIND(module, "getDelimitedStringFromArray", join);
    BIND(module, "getBuildInfo", buildInfo);
    if (failures != 0) return 1;

    registerModule();
    check(registered != NULL && strcmp(registered->name, "vieweventdest") == 0,
          "the module registers under its name");
    check(registered != NULL && registered->entryCount == 1 &&
              registered->entries[0].function == command,
          "its one entry is the view command");

    /* IDs unknown: no request, 099E, result 8, the flags set. */
    char buffer[CNT1_MESSAGE_BUFFER_SIZE];
    char *messageBuffer = buffer;
    char args[][16] = {"moncli", "vieweventdest", "-i", "5"};
    char *commandLine[] = {args[0], args[1], args[2], args[3]};
    char yes = '?', no = '?';
    int result = command(4, commandLine, &messageBuffer, NULL, 0, NULL, &yes, &no, NULL);
    check(result == 8, "the command returns 8 when the existing IDs are unknown");
    check(strcmp(buffer, "099E@S") == 0, "the command leaves 099E@S");
    check(requests == 0, "no request is sent");
    check(yes == 'Y' && no == 'N', "the command sets both flags");
    check(events >= 2 && lines >= 1, "the command traces through the facility");

    /* The result table of one row. */
    result = table(&messageBuffer, "<answer/>");
    check(result == 0, "displayInfo prints the row");
    check(printedRows == 1 && printedColumns == 13, "the table has one row of 13 columns");
    check(strcmp(firstCell, "5") == 0, "the first cell is the ID");
    check(strcmp(addressCell, "ev1.example.net:7001") == 0, "an address is host:port");

    /* A shared routine hands back a text the caller frees. */
    char a[] = "ev1.example.net", b[] = "ev2.example.net";
    char *entries[] = {a, NULL, b};
    char *joined = join(entries, 3, ',');
    check(joined != NULL && strcmp(joined, "ev1.example.net,ev2.example.net") == 0,
          "getDelimitedStringFromArray joins the entries");
    free(joined);

    const VED_BuildInfo *info = buildInfo();
    check(info != NULL && info->version == VED_BUILD_INFO_VERSION &&
              strcmp(info->module, "vieweventdest") == 0,
          "the build record names the module");

    dlclose(module);

    runThirdParty(argv[2]);
    if (failures == 0) printf("installed interface: every check holds\n");
    return failures == 0 ? 0 : 1;
}
