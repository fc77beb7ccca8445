// Operator notices (modal error boxes), their text formatting, and trace
// lines on the debugger channel; or, where a caller has set a sink, both
// handed to that caller instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "text/utf8.h"

namespace movra {

// One value for FormatNotice: %d takes an integer, %s a UTF-16 text.
struct NoticeValue {
    NoticeValue(std::int32_t value) : number(value) {}
    NoticeValue(const char16_t* value) : text(value) {}
    std::int32_t number = 0;
    const char16_t* text = nullptr;
};

// printf-style formatting of UTF-16 text into `buffer` of `size` units: %d
// and %s take the next value in turn, %% is a percent sign.  The result is
// cut to fit and always terminated.  Gives the number of units written.
std::size_t FormatNotice(char16_t* buffer, std::size_t size, const char16_t* format,
                         std::initializer_list<NoticeValue> values);

template <std::size_t N>
std::size_t FormatNotice(char16_t (&buffer)[N], const char16_t* format,
                         std::initializer_list<NoticeValue> values) {
    return FormatNotice(buffer, N, format, values);
}

// Shows a modal error box (no caption: the platform's default) and returns
// when the operator has dismissed it; with a notice sink set, hands the notice
// to the sink instead.
void ShowNotice(const char16_t* text, const char16_t* caption);

// Trace lines, written exactly as given (to the trace sink, when one is set).
void WriteTrace(const char16_t* text);
void WriteTraceBytes(const char* text);

// Where a caller takes the notices and the trace texts instead (the extension
// entry points of movra/sinks.h hand theirs on, and their rules hold): UTF-8
// texts, the notice with its caption ("" for none).  A null callback restores
// the platform's own presentation.
using NoticeSink = void (*)(void* context, const char* caption, const char* text);
using TraceSink = void (*)(void* context, const char* text);
void SetNoticeSink(NoticeSink callback, void* context);
void SetTraceSink(TraceSink callback, void* context);

// A notice's text in UTF-8 has room for this many bytes, terminator included: every
// notice of the module (at most 512 UTF-16 units) fits whole; a longer one is cut.
inline constexpr std::size_t kNoticeSinkBytes = 512 * kUtf8BytesPerUnit + 1;
// A trace text goes to the sink in pieces of at most this many bytes; a longer text
// arrives in several calls, which join to the whole as trace texts do.
inline constexpr std::size_t kTraceSinkBytes = 1024;

// Notice captions, and texts shared by several operations, and by the tools that tell a
// user in advance what the driver would show.
inline constexpr char16_t kHomingErrorCaption[] = u"Homing Error";
inline constexpr char16_t kGetRangeCaption[] = u"Failed to Get Range";
inline constexpr char16_t kSetPositionCaption[] = u"Failed to Set Position";
inline constexpr char16_t kSettingsCaption[] = u"Invalid Movra Configuration File";
inline constexpr char16_t kWarningCaption[] = u"Warning";

inline constexpr char16_t kCommunicationError[] =
    u"There was an error communicating with the Movra stage.\nIs the stage connected?";
inline constexpr char16_t kAppDataFailed[] = u"Could not access %APPDATA%/";  // never formatted
inline constexpr char16_t kFolderFailedFormat[] = u"Could not create directory %s";
inline constexpr char16_t kSettingsAccessFormat[] =
    u"Could not access Movra stage configuration file %s";
inline constexpr char16_t kConnectFailedFormat[] =
    u"Failed to connect to the Movra stage on %s.\nPlease ensure the stage is connected and the "
    u"correct port name is specified in %s";
inline constexpr char16_t kInvalidBaudFormat[] =
    u"Invalid port baud rate \"%d\".\nValid baud rates are 9600, 19200, 38400, 57600, and "
    u"115200.";
inline constexpr char16_t kBaudFailedFormat[] = u"Failed to set %s baud rate to %d.";
inline constexpr char16_t kBadAxisFormat[] = u"Invalid axis number %d";
inline constexpr char16_t kParkedNotice[] =
    u"The Movra stage cannot move because it is currently parked.";
inline constexpr char16_t kSupplyWarning[] =
    u"The Movra stage supply voltage is out of range or system temperature is too high.\nPlease "
    u"remedy the condition before continuing.";

}  // namespace movra
