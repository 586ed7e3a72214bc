// Registration records and command services of the host tool.
//
// Contract between the host and a command module:
//  1. Every string and array that crosses this interface is allocated with
//     malloc and released with free, by the side that the service names.
//  2. The message buffer belongs to the host and holds at least
//     CNT1_MESSAGE_BUFFER_SIZE bytes; a module never writes past them. Its
//     first character NUL means "no message"; otherwise it holds a message
//     reference: "KEY@S" or "KEY@S@1@parameter".
//  3. Texts that the host returns (a SOAP response, a message text from
//     displayMsg in mode 0) stay valid until the command returns and are
//     never released by the module.
#pragma once

#include <list>
#include <string>

extern "C" {

typedef int (*CNT1_CommandFunction)(int argc, char **argv, char **messageBuffer,
                                    char *response, int requestStatus, void *requestContext,
                                    char *yesFlag, char *noFlag, void *session);

struct CNT1_Entry          { char name[40];  CNT1_CommandFunction function; };
struct CNT1_ModuleContents { char name[256]; const CNT1_Entry *entries; int entryCount; };

enum { CNT1_MESSAGE_BUFFER_SIZE = 4096 };  // agreed capacity of the message buffer, NUL included

// Registers a module's contents; the host reads the records in place.
int pymcnmnt(const CNT1_ModuleContents *contents, void *reserved);
// Present in every host; a module binds to it at load time.
int pymcnt1h(void);

// True when the session's user may run the command.
bool getUserAuthorization(void);
// Appends the ID of every event destination, as text; non-zero on failure.
int GetEventID(std::list<std::string> *existingIds, void *session);
// Sends a request; on 0, *response points to the answer (host-owned).
int issueSoapRequest(void *session, const char *request, void *reserved,
                     char **response, void *requestContext);
// On 0, *values holds *rowCount * columnCount malloc'ed strings, row after
// row, none null; the caller frees array and strings.
int parseSoapResponseIntoArray(const char *response, int *rowCount, int columnCount,
                               char ***values);
// mode 0: returns the text of `key` (host-owned, never null). mode 1: shows
// the message with the parameters filled in; the parameters stay the caller's.
const char *displayMsg(const char *key, char **params, const char *messageFile, int mode,
                       int paramCount, int flag);
// Prints a table whose column headers are the texts of the header keys;
// 0 when printed. The host neither keeps nor frees the arrays.
int vOutputResourceData(char ***headerKeys, const char *messageFile, int rowCount,
                        int columnCount, char ***cells, int reserved);

}  // extern "C"
