/* A command module of another party, built as C against the installed
 * vieweventdest.h alone with hidden visibility: the header's export macro
 * makes its registration visible to the host. Its one command, "echodest",
 * leaves "001I@S@1@" and its last argument in the message buffer, cut to the
 * buffer's agreed capacity, and traces its entry and exit. */
#include <vieweventdest.h>

#include <string.h>

static RAS1_Unit unit = {"thirdparty.c", 12, "Jan 01 2027", 11, "00:00:00", 8,
                         "1", 1,         "*", 1,            NULL};
static int syncCounter = 1;
static RAS1_Descriptor descriptor = {&unit, "echodest", 8, 0, &syncCounter, 0x800, 0, 0};

static int echodest(int argc, char **argv, char **messageBuffer, char *response,
                    int requestStatus, void *requestContext, char *yesFlag, char *noFlag,
                    void *session) {
    static const char prefix[] = "001I@S@1@";
    unsigned flags = descriptor.stamp == *descriptor.syncCounter ? descriptor.flags
                                                                 : RAS1_Sync(&descriptor);
    (void)response, (void)requestStatus, (void)requestContext, (void)session;
    if (flags & RAS1_FLOW) RAS1_Event(&descriptor, __LINE__, RAS1_EV_ENTRY);

    const char *last = argc > 2 ? argv[argc - 1] : "";
    size_t room = CNT1_MESSAGE_BUFFER_SIZE - sizeof prefix;
    size_t length = strlen(last) < room ? strlen(last) : room;
    memcpy(*messageBuffer, prefix, sizeof prefix - 1);
    memcpy(*messageBuffer + sizeof prefix - 1, last, length);
    (*messageBuffer)[sizeof prefix - 1 + length] = '\0';
    if (flags & RAS1_DETAIL) RAS1_Printf(&descriptor, __LINE__, "echoed [%s]", last);

    *yesFlag = 'Y';
    *noFlag = 'N';
    if (flags & RAS1_FLOW) RAS1_Event(&descriptor, __LINE__, RAS1_EV_EXIT_VALUE, 0L);
    return 0;
}

const CNT1_Entry CNT1_entryList[] = {{"echodest", echodest}};

static const CNT1_ModuleContents contents = {"thirdparty", CNT1_entryList, 1};

void cnt1entd(void) { pymcnmnt(&contents, NULL); }
