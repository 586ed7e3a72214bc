/* The C interface between the host tool and its command modules, and the
 * routines that the vieweventdest module exports. Valid C (C99 on) and C++.
 *
 * Ownership and lifetime across the interface:
 *  1. Every string and array that crosses this interface is allocated with
 *     malloc and released with free, by the side that the routine names.
 *  2. The message buffer belongs to the host and holds at least
 *     CNT1_MESSAGE_BUFFER_SIZE bytes; a module never writes past them. Its
 *     first character NUL means "no message"; otherwise it holds a message
 *     reference: "KEY@S" or "KEY@S@1@parameter".
 *  3. Texts that the host returns (a SOAP response, a message text from
 *     displayMsg in mode 0) stay valid until the command returns and are
 *     never released by the module.
 *  4. Every text or array that a module routine hands to its caller is a
 *     fresh malloc'ed copy that the caller owns: option values go back
 *     through freeCmdLineArgsArray, every other string array through
 *     deleteValuesArray, single texts through free.
 *  5. Texts that a routine only reads are never changed; splitting works on
 *     private copies.
 *  6. Registration records, trace descriptors, unit records and the build
 *     record are the module's static data and live as long as it stays
 *     loaded. Only the trace facility writes a descriptor's flags and stamp.
 *  7. Outcomes are result codes and message references; nothing crosses the
 *     interface as an exception.
 */
#ifndef VIEWEVENTDEST_H
#define VIEWEVENTDEST_H

#ifdef __cplusplus
#include <list>
#include <string>
extern "C" {
#else
#include <stdbool.h>
#endif

/* Marks the declarations of what a module exports. */
#define VED_EXPORT __attribute__((visibility("default")))

/* Registration records ----------------------------------------------------- */

typedef int (*CNT1_CommandFunction)(int argc, char **argv, char **messageBuffer,
                                    char *response, int requestStatus, void *requestContext,
                                    char *yesFlag, char *noFlag, void *session);

typedef struct CNT1_Entry {
    char name[40];                  /* command name, NUL-filled */
    CNT1_CommandFunction function;
} CNT1_Entry;

typedef struct CNT1_ModuleContents {
    char name[256];                 /* module name, NUL-filled */
    const CNT1_Entry *entries;
    int entryCount;
} CNT1_ModuleContents;

enum { CNT1_MESSAGE_BUFFER_SIZE = 4096 }; /* agreed capacity of the message buffer, NUL included */

/* Host command services ----------------------------------------------------- */

/* Registers a module's contents; the host reads the records in place. */
int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved);
/* Present in every host; a module binds to it at load time. */
int pymcnt1h(void);

/* Statuses of issueSoapRequest and GetEventID. Statuses 8 to 12 tell a
 * command what became of its request, by the server's Fault word: 8 to 11
 * are the request's own fault, 12 a moment's, worth trying again. */
enum {
    VED_REQUEST_OK = 0,
    VED_REQUEST_FAULT = 1,           /* the server answered with another Fault */
    VED_REQUEST_NOT_AUTHORIZED = 2,  /* refused: no valid token, or the right is missing */
    VED_REQUEST_UNREACHABLE = 3,     /* no connection to the server */
    VED_REQUEST_TIMEOUT = 4,         /* connect, send or read timed out */
    VED_REQUEST_HTTP_ERROR = 5,      /* an HTTP status other than 200 that carries no Fault */
    VED_REQUEST_GARBLED = 6,         /* the answer is not a SOAP envelope, or too large */
    VED_REQUEST_BAD_CALL = 7,        /* null arguments, or no open session */
    VED_REQUEST_EXISTS = 8,          /* the record is there already */
    VED_REQUEST_NOT_FOUND = 9,       /* a record named is not there */
    VED_REQUEST_CONFLICT = 10,       /* the record is no longer as the change expected */
    VED_REQUEST_INVALID_VALUE = 11,  /* a value the server's rules refuse */
    VED_REQUEST_BUSY = 12            /* the server or its database is busy; try again later */
};

/* Statuses of parseSoapResponseIntoArray. */
enum {
    VED_PARSE_OK = 0,
    VED_PARSE_MALFORMED = 1,  /* not well-formed XML, no SOAP Body, or too large */
    VED_PARSE_FAULT = 2,      /* the envelope holds a SOAP Fault */
    VED_PARSE_SHAPE = 3,      /* rows of differing columns, or not columnCount wide */
    VED_PARSE_BAD_CALL = 4,   /* null arguments or a column count below 1 */
    VED_PARSE_NO_MEMORY = 5   /* malloc failed; nothing is handed out */
};

/* Statuses of vOutputResourceData. */
enum {
    VED_OUTPUT_OK = 0,
    VED_OUTPUT_WRITE_FAILED = 1,  /* standard output refused the table */
    VED_OUTPUT_BAD_CALL = 2       /* null arrays or negative counts */
};

/* True when the session's user may run the command. */
bool getUserAuthorization(void);
#ifdef __cplusplus
/* Appends the ID of every event destination, as text; a VED_REQUEST_ status.
 * The list type is the C++ standard library's, shared by module and host. */
int GetEventID(std::list<std::string> *existingIds, void *session);
#endif
/* Sends a request; a VED_REQUEST_ status. On VED_REQUEST_OK, *response points
 * to the answer (host-owned). */
int issueSoapRequest(void *session, const char *request, void *reserved, char **response,
                     void *requestContext);
/* A VED_PARSE_ status. On VED_PARSE_OK, *values holds *rowCount * columnCount
 * malloc'ed strings, row after row, none null; the caller frees array and
 * strings. */
int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values);
/* mode 0: returns the text of `key` (host-owned, never null). mode 1: shows
 * the message with the parameters filled in; the parameters stay the caller's. */
const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag);
/* Prints a table whose column headers are the texts of the header keys; a
 * VED_OUTPUT_ status. The host neither keeps nor frees the arrays. The table
 * kind says what the table is: VED_OUTPUT_ROWS the command's result,
 * VED_OUTPUT_CHANGES a report of what a change did, which the host writes
 * only in its machine-readable formats (its messages tell a person),
 * VED_OUTPUT_DOCUMENT a document the command wrote itself, one row of one
 * cell, which the host writes as it is in every format. */
enum { VED_OUTPUT_ROWS = 0, VED_OUTPUT_CHANGES = 1, VED_OUTPUT_DOCUMENT = 2 };
int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int tableKind);

/* Trace facility -------------------------------------------------------------
 * Every traced function owns one static RAS1_Descriptor; every source file
 * owns one RAS1_Unit. RAS1_Sync stores the current flag word in `flags` and
 * `*syncCounter` in `stamp`. A traced function takes the cached `flags` while
 * `stamp == *syncCounter` and calls RAS1_Sync otherwise; raising the counter
 * therefore makes every function that uses it read its flags afresh. */

enum { RAS1_DETAIL = 0x01, RAS1_FLOW = 0x40, RAS1_ERROR = 0x80 };      /* flag bits */
enum { RAS1_EV_ENTRY = 0, RAS1_EV_EXIT_VALUE = 1, RAS1_EV_EXIT = 2 };  /* event kinds */

typedef struct RAS1_Unit {  /* one per source file */
    const char *file;      int fileLen;
    const char *date;      int dateLen;
    const char *time;      int timeLen;
    const char *revision;  int revisionLen;
    const char *component; int componentLen;  /* "*" */
    const void *(*buildInfo)(void);           /* the module's getBuildInfo, or null */
} RAS1_Unit;

typedef struct RAS1_Descriptor {  /* one per traced function */
    RAS1_Unit  *unit;
    const char *name;  int nameLen;  /* trace name */
    int         line;                /* entry line */
    int        *syncCounter;         /* starts at 1 */
    unsigned    attributes;          /* 0x800; 0x200 for the confirmation prompt */
    unsigned    flags;               /* cached flag word, 0 at load */
    int         stamp;               /* sync stamp, 0 at load */
} RAS1_Descriptor;

/* Returns the current flag word and refreshes the descriptor's cache. */
unsigned RAS1_Sync(RAS1_Descriptor *d);
/* kind RAS1_EV_EXIT_VALUE takes the result as a fourth argument of type long. */
void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...);
/* One trace line, printf conventions, no trailing newline. */
void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

/* Build record ---------------------------------------------------------------- */

enum { VED_BUILD_INFO_VERSION = 1 };

typedef struct VED_BuildInfo {
    int         version;        /* VED_BUILD_INFO_VERSION */
    const char *module;         /* module name */
    const char *moduleVersion;
    const char *buildDate;      /* build date, "Mmm DD YYYY" as __DATE__ */
    const char *buildTime;      /* build time, "HH:MM:SS" as __TIME__ */
    const char *sourcePath;     /* source tree it was built from */
    const char *platform;       /* operating system and processor */
    const char *osRelease;      /* release of the build machine's kernel */
    const char *compiler;       /* compiler id and version */
    const char *buildType;      /* CMake build type and sanitizers */
} VED_BuildInfo;

/* What the vieweventdest module exports ------------------------------------- */

/* Hands the module's contents to the host through pymcnmnt. */
VED_EXPORT void cnt1entd(void);
VED_EXPORT extern const CNT1_Entry CNT1_entryList[];

/* The view command. Elements 0 and 1 of argv are the tool and the command. */
VED_EXPORT int vieweventdest(int argc, char **argv, char **messageBuffer, char *response,
                             int requestStatus, void *requestContext, char *yesFlag,
                             char *noFlag, void *session);
/* Prints the result table of a view response; 0 printed, 1 output failed,
 * 6 unparsable or empty response ("002E@S" in the message buffer). */
VED_EXPORT int displayInfo(char **messageBuffer, const char *response);

/* Returns the module's static VED_BuildInfo record. */
VED_EXPORT const void *getBuildInfo(void);

/* Option values and string arrays. */

/* Stores heap copies of the arguments that follow the first of optionNames
 * found at argv[2 .. argc-2], up to the next argument starting with '-'.
 * *values is null and *valueCount 0 when no option is found. */
VED_EXPORT void getCmdLineArgsArray(int argc, char **argv, const char **optionNames,
                                    int optionCount, char ***values, int *valueCount);
/* Frees what getCmdLineArgsArray stored; a null `values` does nothing. */
VED_EXPORT void freeCmdLineArgsArray(char ***values, int valueCount);
/* Frees the first `count` strings of `values` (nulls skipped) and the array.
 * Always 0. */
VED_EXPORT int deleteValuesArray(char **values, int count);

/* Property lists. Names are compared over the whole string, ignoring letter
 * case. */

/* Splits name=value texts into the caller's parallel arrays (one entry per
 * text). 0 when all are accepted; 6 at the first malformed text or unknown
 * name, with a message reference in *messageBuffer. */
VED_EXPORT int parsePropertiesIntoParallelArrays(int count, char **properties,
                                                 const char *malformedKey,
                                                 const char *invalidNameKey, char **names,
                                                 char **values, char **messageBuffer);
/* Finds the property called `name` or `otherName`: a VED_PROPERTY_ result.
 * Positions with a null name or value (left by a failed parse) are skipped. */
enum {
    VED_PROPERTY_ABSENT = -1,  /* not there; index left alone */
    VED_PROPERTY_FOUND = 0,    /* found once */
    VED_PROPERTY_EMPTY = 1,    /* found with an empty value that is not allowed */
    VED_PROPERTY_TWICE = 10    /* found twice; index of the second */
};
VED_EXPORT int getPropertyIndex(const char *name, const char *otherName, int count,
                                char **names, char **values, int *index, bool emptyAllowed);

/* Host and port arguments. */

/* True when the host[:port] entry has no port, port "0", or one in 1..65535. */
VED_EXPORT bool validateHostArgument(const char *entry);
/* Stores malloc'ed copies of the entry's host and port ("0" when absent). */
VED_EXPORT void parseHostAndPort(const char *entry, char **host, char **port);
/* Joins the non-null entries with `delimiter`; null when none. Caller frees. */
VED_EXPORT char *getDelimitedStringFromArray(char **entries, int count, char delimiter);

/* Messages and confirmation. When memory for a copy cannot be had, these and
 * the routines above give their "nothing" result instead of crashing. */

/* Show a message with one, two or three parameter texts through displayMsg. */
VED_EXPORT void displayOneParamMessage(const char *p1, const char *key, const char *messageFile,
                                       bool flag);
VED_EXPORT void displayTwoParamMessage(const char *p1, const char *p2, const char *key,
                                       const char *messageFile, bool flag);
VED_EXPORT void displayThreeParamMessage(const char *p1, const char *p2, const char *p3,
                                         const char *key, const char *messageFile, bool flag);
/* Reads a yes/no answer from standard input; after an invalid character it
 * shows `key` with that character and reads again. False at end of input. */
VED_EXPORT bool confirmCommandExection(const char *key, const char *messageFile);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* VIEWEVENTDEST_H */
