// One command/reply exchange with the stage controller, and the decoding of
// the controller's answer lines.
#pragma once

#include <cstddef>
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

// The shortest line of each kind that can hold all its fields: "@01 2 OK IDLE
// -- 5", "!01 2 BUSY --" and "#01 2 x".  Anything shorter is not decoded.
inline constexpr std::size_t kShortestReplyLine = 18;
inline constexpr std::size_t kShortestStatusLine = 13;
inline constexpr std::size_t kShortestTextLine = 7;

enum class QueryOutcome {
    Failed = 0,    // the send, the receive or the decode failed; a trace says which
    Answered = 1,  // the answer is decoded into the record
};

// Whose answer a decoded line is, for a command sent to `deviceNumber` and
// `axisNumber`.
using AnswerRule = bool (*)(const StageReply& reply, std::int32_t deviceNumber,
                            std::int32_t axisNumber);

// The driver's rule: the first line that arrives after the command is its
// answer, whatever device and axis it names (input waiting before the send is
// discarded first).  Every decoded line passes.
bool IsFirstLineAnswer(const StageReply& reply, std::int32_t deviceNumber, std::int32_t axisNumber);

// A stricter rule, for looking for a controller: the line names the device
// and the axis that were asked.
bool IsAddressedAnswer(const StageReply& reply, std::int32_t deviceNumber, std::int32_t axisNumber);

// Sends "/<device> <axis> <command>\n" and decodes the first line that
// answers it into `reply`.  Input waiting before the send (a late answer to an
// earlier command) is discarded first.  A decoded line that `rule` does not
// take as the answer fails the exchange.  Allocates nothing.
QueryOutcome QueryCommand(platform::Handle port, StageReply* reply, const char* command,
                          std::int32_t deviceNumber, std::int32_t axisNumber,
                          AnswerRule rule = IsFirstLineAnswer);

enum class SendOutcome {
    Sent = 0,
    WriteFailed = -1,  // a write failed or fell short
    NoText = -3,       // nothing written
};

// Writes `text`, adding a leading '/' and a final line feed where it lacks
// them.  `bytesWritten` is the number of bytes written when Sent, else 0.
SendOutcome SendCommand(platform::Handle port, const char* text, int& bytesWritten);

enum class ReceiveOutcome {
    Received = 0,
    NoLine = -1,    // a read failed or timed out, or the first byte was a line feed
    Overlong = -2,  // kLineBytes bytes arrived with no line feed among the first
                    // kLineBytes - 1
};

// Reads one line, byte by byte, up to its line feed, into `line`
// (kLineBytes bytes, or nullptr to read and count only), dropping the line
// feed and the byte before it.  `length` is the content's length when
// Received, else 0.
ReceiveOutcome ReceiveLine(platform::Handle port, char* line, int& length);

enum class DecodeOutcome {
    Decoded = 0,
    MissingInput = -3,  // no record or no line
    Undecodable = -5,
};

// Whether the controller refused the command: reply flag "RJ".
bool IsRefused(const StageReply& reply);

// Decodes `line` by its first character.
DecodeOutcome DecodeReply(StageReply* reply, const char* line);
DecodeOutcome DecodeReplyLine(StageReply* reply, const char* line);
DecodeOutcome DecodeStatusLine(StageReply* reply, const char* line);
DecodeOutcome DecodeTextLine(StageReply* reply, const char* line);

// Copies the field at `at` (up to a blank or the end of the line, at most 7
// characters) into `field`, terminated.  Gives the characters copied plus
// one: the step that passes over the separator.
int CopyReplyField(char* field, const char* at);

}  // namespace movra
