// The event-server record as the commands read it: their message file, the
// columns they ask the server for, the options that name the IDs, and the
// server type letters with the message keys of their labels.
#pragma once

#include <array>
#include <string_view>

namespace ved {

// The message file of the event-destination commands.
inline constexpr const char *kMessageFile = "qareventdestUsg.xml";

// Every column of a record, in the order the view command asks for them.
inline constexpr std::string_view kRecordQuery =
    "SELECT ID, SRVRNAME, SRVRTYPE, TEXT, HOSTNAME, PORT, DFLTSRVR FROM TQCAT.EVNTSERVER";
enum RecordColumn : int { kId, kServerName, kServerType, kText, kHostName, kPort, kDefaultServer };
inline constexpr int kRecordColumns = 7;

// The options that introduce the requested IDs, in any letter case.
inline constexpr std::array<const char *, 3> kIdOptions = {"-i", "--id", "--serverId"};

// The server types and the keys of their labels; an unknown letter shows the
// filler text, so that a row keeps its columns.
struct ServerType {
    char letter;
    const char *labelKey;
};
inline constexpr std::array<ServerType, 3> kServerTypes = {{{'T', "014U"}, {'W', "015U"}, {'M', "016U"}}};
inline constexpr const char *kFillerKey = "013U";

// The position of `letter` in kServerTypes, or -1.
constexpr int serverTypeIndex(char letter) {
    for (std::size_t i = 0; i < kServerTypes.size(); ++i)
        if (kServerTypes[i].letter == letter) return static_cast<int>(i);
    return -1;
}

}  // namespace ved
