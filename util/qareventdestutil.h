// Routines shared by the event-destination commands, exported by the module.
//
//  1. Every text or array handed to the caller is a fresh malloc'ed copy that
//     the caller owns; option values go back through freeCmdLineArgsArray,
//     every other string array through deleteValuesArray, single texts
//     through free.
//  2. Texts that a routine only reads are never changed; splitting works on
//     private copies.
//  3. Option and property names are compared over the whole string, ignoring
//     letter case.
//  4. When memory for a copy cannot be had, a routine gives its "nothing"
//     result (false, null texts, no display) instead of crashing.
#pragma once

extern "C" {

// Option values and string arrays -------------------------------------------

// Stores heap copies of the arguments that follow the first of optionNames
// found at argv[2 .. argc-2], up to the next argument starting with '-'.
// *values is null and *valueCount 0 when no option is found.
void getCmdLineArgsArray(int argc, char **argv, const char **optionNames, int optionCount,
                         char ***values, int *valueCount);
// Frees what getCmdLineArgsArray stored; a null `values` does nothing.
void freeCmdLineArgsArray(char ***values, int valueCount);
// Frees the first `count` strings of `values` (nulls skipped) and the array.
// Always 0.
int deleteValuesArray(char **values, int count);

// Property lists ------------------------------------------------------------

// Splits name=value texts into the caller's parallel arrays (one entry per
// text). 0 when all are accepted; 6 at the first malformed text or unknown
// name, with a message reference in *messageBuffer.
int parsePropertiesIntoParallelArrays(int count, char **properties, const char *malformedKey,
                                      const char *invalidNameKey, char **names, char **values,
                                      char **messageBuffer);
// Finds the property called `name` or `otherName`: -1 absent (index left
// alone), 0 found once, 1 found with an empty value that is not allowed,
// 10 found twice (index of the second). Positions with a null name or value
// (left by a failed parse) are skipped.
int getPropertyIndex(const char *name, const char *otherName, int count, char **names,
                     char **values, int *index, bool emptyAllowed);

// Host and port arguments ---------------------------------------------------

// True when the host[:port] entry has no port, port "0", or one in 1..65535.
bool validateHostArgument(const char *entry);
// Stores malloc'ed copies of the entry's host and port ("0" when absent).
void parseHostAndPort(const char *entry, char **host, char **port);
// Joins the non-null entries with `delimiter`; null when none. Caller frees.
char *getDelimitedStringFromArray(char **entries, int count, char delimiter);

// Messages and confirmation -------------------------------------------------

// Show a message with one, two or three parameter texts through displayMsg.
void displayOneParamMessage(const char *p1, const char *key, const char *messageFile, bool flag);
void displayTwoParamMessage(const char *p1, const char *p2, const char *key,
                            const char *messageFile, bool flag);
void displayThreeParamMessage(const char *p1, const char *p2, const char *p3, const char *key,
                              const char *messageFile, bool flag);
// Reads a yes/no answer from standard input; after an invalid character it
// shows `key` with that character and reads again. False at end of input.
bool confirmCommandExection(const char *key, const char *messageFile);

}  // extern "C"
