// The help texts.  help2man turns --help into the man page, so each entry is one option or action
// with its description wrapped at one column, and lists of their own get a heading of their own.
#include "help.h"

#include <string_view>

#include "actions.h"

namespace movra::host {

namespace {

// Raw literal, so the \\, \n and \t in the notices.log entry reach the reader as typed. Nothing
// ties this text to the code: an option added to ParseOptions, or a changed log name in
// platform.h, has to be changed here by hand too. The blank line at the end separates it from the
// actions that FullHelp appends next.
constexpr std::string_view kUsage =
    R"(Usage: movra-host [--module PATH] [--observe-dir DIR] [--prompt] [ACTION...]

Loads the Movra stage module and calls it as the actions say, in order, printing each call,
its result and its outputs.  Without actions it reads them from standard input, one line at a
time (several actions per line, '#' starts a comment; "quit" or end of input stops), with a
"movra> " prompt when standard input is a terminal.

Options:
  --module PATH       the module to load (default: the module beside this program,
                      libmovra.so on Linux, Movra.dll on Windows; on Linux, when there is
                      none, the installed libmovra.so.1 in the library folder that belongs
                      to this program's folder, e.g. /usr/lib/x86_64-linux-gnu for /usr/bin)
  --observe-dir DIR   record what the module shows into the files listed below, in DIR
                      (created, the files emptied first): on Windows by capturing debug
                      output as a debug-output monitor does and answering every message box
                      with OK, on Linux by setting MOVRA_NOTICE_LOG and MOVRA_TRACE for the
                      module
  --prompt            show the prompt also when standard input is not a terminal, for a
                      program that sends the actions one line at a time and waits for the
                      prompt before it sends the next line
  --help              show this text
  --version           show the version

Files that --observe-dir fills:
  notices.log         one line per notice: caption, a tab, the text with '\' as \\, line
                      feeds as \n and tabs as \t; the caption is empty when the notice has
                      the default one
  trace.log           trace lines exactly as the module wrote them
  notice-icons.log    (Windows) one line per notice: error, warning, information,
                      question, other or none

)";

// Shared by FullHelp and PromptHelp and shown on every system, which is why the text itself says
// which keys belong to Linux and which to the Windows console. Its closing blank line sets off the
// notices part in the full help.
constexpr std::string_view kPromptKeys =
    R"(At the prompt on Linux, when standard input and output are a terminal:
  Left, Right (Ctrl-B, Ctrl-F)   move in the line; Home, End (Ctrl-A, Ctrl-E) go to its ends
  Up, Down (Ctrl-P, Ctrl-N)      recall earlier lines of this run; Ctrl-R searches them
  Tab                            completes an action
  Ctrl-D                         on an empty line ends, as "quit" does
The Windows console edits lines and recalls them (Up, Down, F7) by itself.

)";

// Shown by --help alone. The notice texts behind the repeat message come from
// NoticeWatch::TakeShown, which Run in main.cpp passes to the Session as a callback.
constexpr std::string_view kNotices =
    R"(Notices: on Linux the module writes each of its notices to standard error as "Caption: text";
movra-host.exe writes each message box to standard error the same way when it comes up, so
that it is seen without the desktop too.  When the driver shows a notice a second time (a move,
for one, first reads the axis's range and shows what that query shows), standard error says so
and why.

)";

constexpr std::string_view kExitStatus =
    R"(Exit status:
  0   every action succeeded
  1   an action failed: a result other than 1, an open that gave no handle, an output left
      unwritten after a success, or a name written past its buffer
  2   a usage error (a bad option or action word: on the command line nothing runs, at the
      prompt that line does not), or a module that does not load or lacks an entry point
With actions on the command line, and at a terminal, the status is the worst of the run.  When
standard input is not a terminal (a pipe, a file), it is the status of the first failure, and
the last line on standard error names that failure: its input line and its action.
)";

}  // namespace

// The constants bring their own blank line at the end; ActionsHelp is built at run time, so its
// separating line feed is added here. main prints the result before it parses action words or
// loads the module, so neither can keep --help from working.
std::string FullHelp() {
    std::string text(kUsage);
    text.append(ActionsHelp()).append("\n").append(kPromptKeys);
    text.append(kNotices).append(kExitStatus);
    return text;
}

// Joins the two parts in the same order and with the same separator as FullHelp, so a change to
// either part shows in both texts.
std::string PromptHelp() {
    std::string text = ActionsHelp();
    text.append("\n").append(kPromptKeys);
    return text;
}

}  // namespace movra::host
