// What the vieweventdest module exports, as a host sees it. Loading the
// module needs a process that exports the services of cnt1.h and ras1.h.
#pragma once

#include "host/cnt1.h"
#include "util/qareventdestutil.h"

extern "C" {

// Hands the module's contents to the host through pymcnmnt.
void cnt1entd(void);
extern const CNT1_Entry CNT1_entryList[];

// The view command. Elements 0 and 1 of argv are the tool and the command.
int vieweventdest(int argc, char **argv, char **messageBuffer, char *response,
                  int requestStatus, void *requestContext, char *yesFlag, char *noFlag,
                  void *session);
// Prints the result table of a view response; 0 printed, 1 output failed,
// 6 unparsable or empty response ("002E@S" in the message buffer).
int displayInfo(char **messageBuffer, const char *response);

// Returns the module's static VED_BuildInfo record (host/buildinfo.h).
const void *getBuildInfo(void);

}  // extern "C"
