// The trace facility behind RAS1_Sync, RAS1_Event and RAS1_Printf.
//
// A setting is a list of rules, "RULE;RULE;...", each rule
// "LEVELS[:PATTERN,PATTERN,...]". LEVELS is a ','- or '+'-separated list of
// none, error, detail, flow, all, or a number (0x41). A rule without patterns
// applies to every function; otherwise to the functions whose trace name or
// source file matches one of the shell patterns (displayInfo, qar*.cpp).
// A function's flag word is the union of the rules that apply to it.
//
// Every line is "DATE TIME [PID] FILE:LINE FUNCTION: TEXT", written whole to
// standard error or to an append-only file.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/vieweventdest.h"

namespace moncli::trace {

struct Rule {
    unsigned flags = 0;
    std::vector<std::string> patterns;  // empty: every function
};

struct Settings {
    std::vector<Rule> rules;
    std::string file;  // empty: standard error
};

// Parses a setting into rules; an error text when it is not one.
std::optional<std::string> parseRules(std::string_view setting, std::vector<Rule> &rules);

// The flag word for a function of the given trace name and source file.
unsigned flagsFor(const std::vector<Rule> &rules, std::string_view function,
                  std::string_view file);

// Installs new settings: opens the output and raises the sync counter of
// every descriptor seen so far, so that each reads its flags afresh. False
// with a reason when the file cannot be opened; the old settings then stay.
bool configure(Settings settings, std::string &error);

// Forgets the descriptors for which `gone` holds, before the memory that holds
// them goes away (a module being unloaded).
void forgetWhere(const std::function<bool(const RAS1_Descriptor *)> &gone);

// Sends the lines to `stream` instead (not closed by the facility); for tests.
void redirect(std::FILE *stream);

}  // namespace moncli::trace
