// Trace facility of the host tool.
//
// The module traces through three functions that the host exports. Every
// traced function owns one static RAS1_Descriptor; every source file owns one
// RAS1_Unit. The facility alone writes a descriptor's `flags` and `stamp`:
// RAS1_Sync stores the current flag word in `flags` and `*syncCounter` in
// `stamp`. A traced function takes the cached `flags` while
// `stamp == *syncCounter` and calls RAS1_Sync otherwise; raising the counter
// therefore makes every function that uses it read its flags afresh.
#pragma once

extern "C" {

enum { RAS1_DETAIL = 0x01, RAS1_FLOW = 0x40, RAS1_ERROR = 0x80 };      // flag bits
enum { RAS1_EV_ENTRY = 0, RAS1_EV_EXIT_VALUE = 1, RAS1_EV_EXIT = 2 };  // event kinds

struct RAS1_Unit {  // one per source file
    const char *file;      int fileLen;
    const char *date;      int dateLen;
    const char *time;      int timeLen;
    const char *revision;  int revisionLen;
    const char *component; int componentLen;  // "*"
    const void *(*buildInfo)(void);           // getBuildInfo
};

struct RAS1_Descriptor {  // one per traced function
    RAS1_Unit  *unit;
    const char *name;  int nameLen;  // trace name
    int         line;                // entry line
    int        *syncCounter;         // starts at 1
    unsigned    attributes;          // 0x800; 0x200 for the confirmation prompt
    unsigned    flags;               // cached flag word, 0 at load
    int         stamp;               // sync stamp, 0 at load
};

// Returns the current flag word and refreshes the descriptor's cache.
unsigned RAS1_Sync(RAS1_Descriptor *d);
// kind RAS1_EV_EXIT_VALUE takes the result as a fourth argument of type long.
void RAS1_Event(RAS1_Descriptor *d, int line, int kind, ...);
// One trace line, printf conventions, no trailing newline.
void RAS1_Printf(RAS1_Descriptor *d, int line, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

}  // extern "C"
