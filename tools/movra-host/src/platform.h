// What movra-host needs from the operating system.  Each system has its own source files under
// posix/ or win32/; the build picks one set.
#ifndef MOVRA_HOST_PLATFORM_H
#define MOVRA_HOST_PLATFORM_H

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace movra::host {

// An entry point of the module before it is given its real type.
using ModuleFunction = void (*)();

class ModuleLibrary {
  public:
    // Throws std::runtime_error with the system's reason when the module does not load.
    explicit ModuleLibrary(const std::filesystem::path& path);
    // The module stays loaded until the process ends, as in the imaging host: unloading it
    // while threads it started may still run would crash rather than test anything.
    ~ModuleLibrary() = default;
    ModuleLibrary(const ModuleLibrary&) = delete;
    ModuleLibrary& operator=(const ModuleLibrary&) = delete;

    // Null when the module does not export `name`.
    ModuleFunction Find(const char* name) const;

  private:
    void* library_ = nullptr;
};

// The module built beside this executable.
std::filesystem::path DefaultModulePath();

// The command line as UTF-8, whatever the system's own encoding of it.
std::vector<std::string> CommandLineArguments(int argc, char** argv);

// Sets up the standard streams (no line-end translation) and keeps crash dialogs away.
void PrepareProcess();

// True when standard input is a terminal (on Windows, a console): someone types the lines.
bool StandardInputIsTerminal();

// True when standard output is a terminal (on Windows, a console): someone watches it.
bool StandardOutputIsTerminal();

// Reads the prompt's lines.  The prompt is shown only when standard input is a terminal, unless
// asked for always.  On Linux, with a terminal on standard input and output, a line can be
// edited and earlier lines recalled (libedit); otherwise (a pipe, a file, Windows, whose console
// edits and recalls lines itself) a plain line is read.
class PromptReader {
  public:
    explicit PromptReader(bool promptAlways);
    ~PromptReader();
    PromptReader(const PromptReader&) = delete;
    PromptReader& operator=(const PromptReader&) = delete;

    // The next line without its line end; nothing at the end of input.
    std::optional<std::string> Read(const char* prompt);
    // Keeps a line that was run, so that it can be recalled.
    void Remember(const std::string& line);

  private:
    bool showsPrompt_ = false;
    bool editing_ = false;
};

class NoticeWatchState;

// Follows the notices the module shows, so that a notice shown again can be explained.  On
// Windows it also writes each message box's caption and text to standard error as "Caption: text"
// once the box comes up, for a user who cannot see the desktop, as the Linux module writes its
// notices itself.  On Linux it reads the notice log the module appends to (MOVRA_NOTICE_LOG; when
// that is not set, a file of its own that nothing outlives).  Must be set up after an Observer,
// before the module is loaded, on the thread that calls the module.
class NoticeWatch {
  public:
    NoticeWatch();
    ~NoticeWatch();
    NoticeWatch(const NoticeWatch&) = delete;
    NoticeWatch& operator=(const NoticeWatch&) = delete;

    // The texts of the notices shown since the last call, in order.
    std::vector<std::string> TakeShown();

  private:
    std::unique_ptr<NoticeWatchState> state_;
};

// Names of the files that --observe-dir fills.
inline constexpr const char* kNoticeLogName = "notices.log";
inline constexpr const char* kTraceLogName = "trace.log";
inline constexpr const char* kNoticeIconLogName = "notice-icons.log";

class ObserverState;

// Records what the module shows an operator (notices) and a developer (trace lines) into files
// of one folder.  Must be set up before the module is loaded, on the thread that calls it.
class Observer {
  public:
    // Throws std::runtime_error when the observation cannot be set up.
    explicit Observer(const std::filesystem::path& directory);
    ~Observer();
    Observer(const Observer&) = delete;
    Observer& operator=(const Observer&) = delete;

    // Returns once everything the module showed from this thread so far is in the files.
    void CatchUp();

  private:
    std::unique_ptr<ObserverState> state_;
};

}  // namespace movra::host

#endif
