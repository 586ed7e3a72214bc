// A family command module's registration records and its one command's
// entry, whose function has the host's nine parameters and runs the file's
// run() as every command of the family runs (family::runCommand). The module
// exports only cnt1entd, the command and its build record
// (family/module.map.in); vieweventdest.so, which it links, binds its own
// names to itself (-Bsymbolic), so that none of these can stand in for one
// of its own. The file defines, in its unnamed namespace:
//   int run(int argc, char **argv, char **messageBuffer, void *requestContext,
//           void *session, const ved::Trace &trace);
// and places FAMILY_COMMAND_MODULE after its VED_TRACE_UNIT().
#pragma once

#include "family/common.h"
#include "host/vieweventdest.h"
#include "module/common/trace.h"

#define FAMILY_COMMAND_MODULE(command)                                                      \
    extern "C" VED_EXPORT int command(int argc, char **argv, char **messageBuffer,          \
                                      char *response, int requestStatus,                    \
                                      void *requestContext, char *yesFlag, char *noFlag,    \
                                      void *session);                                       \
    extern "C" VED_EXPORT void cnt1entd(void);                                              \
    namespace {                                                                             \
    const CNT1_Entry kEntries[] = {{#command, command}};                                    \
    const CNT1_ModuleContents kContents = {#command, kEntries, 1};                          \
    /* Never read: binds the module to the host's pymcnt1h when it is loaded. */            \
    [[gnu::used]] int (*const CNT1_ContentsHeader)(void) = pymcnt1h;                        \
    }                                                                                       \
    extern "C" void cnt1entd(void) { pymcnmnt(&kContents, nullptr); }                      \
    namespace {                                                                             \
    int run(int argc, char **argv, char **messageBuffer, void *requestContext, void *session, \
            const ved::Trace &trace);                                                       \
    }                                                                                       \
    extern "C" int command(int argc, char **argv, char **messageBuffer, char * /*response*/, \
                           int /*requestStatus*/, void *requestContext, char *yesFlag,       \
                           char *noFlag, void *session) {                                   \
        VED_TRACE_DESCRIPTOR(descriptor, #command, ved::kTraceAttributes);                  \
        ved::Trace trace(descriptor, __LINE__);                                             \
        return family::runCommand(trace, __LINE__, messageBuffer, yesFlag, noFlag, [&] {    \
            return run(argc, argv, messageBuffer, requestContext, session, trace);          \
        });                                                                                 \
    }
