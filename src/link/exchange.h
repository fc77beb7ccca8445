// One command/reply exchange with the stage controller, and the decoding of
// the controller's answer lines.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace movra {

// One decoded line from the controller.
struct StageReply {
    char kind;                   // '@' reply, '!' status or '#' text line
    std::int32_t deviceAddress;  // as the line names it
    std::int32_t axisNumber;     // as the line names it
    char replyFlag[3];           // "OK" accepted, "RJ" refused; empty for ! and #
    char status[5];              // "IDLE" or "BUSY"; empty for #
    char warningFlag[3];         // "--" when no warning is pending; empty for #
    char data[129];              // the rest of the line; empty for !
};

inline constexpr int kLineBytes = 64;  // command and received line buffers
inline constexpr int kFieldBytes = 8;  // one field: at most 7 characters

// Sends "/<device> <axis> <command>\n" and decodes the first line that
// answers it into `reply`.  1 on success; 0 after a failed send, receive or
// decode, which leaves a trace line.  Input waiting before the send (a late
// answer to an earlier command) is discarded first.  Allocates nothing.
int QueryCommand(platform::Handle port, StageReply* reply, const char* command,
                 std::int32_t deviceNumber, std::int32_t axisNumber);

// Writes `text`, adding a leading '/' and a final line feed where it lacks
// them.  The number of bytes written; -3 without a text; -1 when a write
// failed or fell short.
int SendCommand(platform::Handle port, const char* text);

// Reads one line, byte by byte, up to its line feed, into `line`
// (kLineBytes bytes, or nullptr to read and count only), dropping the line
// feed and the byte before it.  The content's length; -1 when a read failed
// or timed out or the first byte was a line feed; -2 when kLineBytes bytes
// arrived with no line feed among the first kLineBytes - 1.
int ReceiveLine(platform::Handle port, char* line);

// Decodes `line` by its first character.  0 when decoded; -3 without a record
// or line; -5 when the line cannot be decoded.
int DecodeReply(StageReply* reply, const char* line);
int DecodeReplyLine(StageReply* reply, const char* line);
int DecodeStatusLine(StageReply* reply, const char* line);
int DecodeTextLine(StageReply* reply, const char* line);

// Copies the field at `at` (up to a blank or the end of the line, at most 7
// characters) into `field`, terminated.  Gives the characters copied plus
// one: the step that passes over the separator.
int CopyReplyField(char* field, const char* at);

}  // namespace movra
