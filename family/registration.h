// The registration records of a family command module: one command, whose
// function has the host's nine parameters. The module exports only cnt1entd,
// the command and its build record (family/module.map.in); vieweventdest.so,
// which it links, binds its own names to itself (-Bsymbolic), so that none
// of these can stand in for one of its own.
#pragma once

#include "host/vieweventdest.h"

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
    extern "C" void cnt1entd(void) { pymcnmnt(&kContents, nullptr); }
