// Observes the module as an operator and a developer would see it on Windows:
//  - trace lines: the module's OutputDebugString text, taken from the shared buffer through
//    which Windows hands debug output to a debug-output monitor when no debugger is attached;
//  - notices: the message boxes it shows, read through a CBT hook on the calling thread when
//    they are activated, and answered with OK.
// NoticeWatch echoes every message box to standard error, with or without observing.
//
// The file's parts, each in a section of its own: what they share (files, windows, reading a
// message box), the debug-output reader, the catch-up that waits for it, and the box hooks of
// the observer and of NoticeWatch.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "text.h"
#include "win32/utf8.h"

namespace movra::host {

namespace {

// The monitor side of OutputDebugString: a 4096-byte section holding the writer's process id
// and then the text, a "buffer ready" event the monitor sets when the writer may fill it, and a
// "data ready" event the writer sets when it has.
constexpr DWORD kDebugBufferSize = 4096;
constexpr const wchar_t* kDebugBufferName = L"DBWIN_BUFFER";
constexpr const wchar_t* kBufferReadyName = L"DBWIN_BUFFER_READY";
constexpr const wchar_t* kDataReadyName = L"DBWIN_DATA_READY";
// Only one monitor can take the debug output; a second observing movra-host waits its turn.
constexpr const wchar_t* kObserverMutexName = L"movra-host debug output observer";
constexpr DWORD kCatchUpTimeoutMs = 5000;

constexpr int kMessageBoxTextId = 0xffff;
// What MessageBoxW shows when given no caption, on English Windows and under Wine.
constexpr const wchar_t* kDefaultCaption = L"Error";

// ---- Shared: handles, files, windows, reading a message box -------------------------------

struct Handle {
    HANDLE value = nullptr;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { Close(); }
    void Close() {
        if (value != nullptr) {
            CloseHandle(value);
            value = nullptr;
        }
    }
};

std::FILE* CreateOutputFile(const std::filesystem::path& path) {
    std::FILE* file = _wfopen(path.c_str(), L"wb");
    if (file == nullptr) {
        throw std::runtime_error("cannot create " + PathText(path));
    }
    return file;
}

void AppendLine(std::FILE* file, const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), file);
    std::fputc('\n', file);
    std::fflush(file);
}

std::wstring WindowText(HWND window) {
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
    const int length = GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
    text.resize(static_cast<std::size_t>(std::max(length, 0)));
    return text;
}

std::wstring ClassName(HWND window) {
    wchar_t name[64] = {};
    const int length = GetClassNameW(window, name, 64);
    return std::wstring(name, static_cast<std::size_t>(std::max(length, 0)));
}

bool IsStatic(HWND window) {
    return lstrcmpiW(ClassName(window).c_str(), L"Static") == 0;
}

// The box is not yet visible when it is activated, so the control's own style tells whether it
// will be shown.  Its id differs between Windows (0x14) and Wine (0x440); its type does not.
bool ShowsIcon(HWND window) {
    const auto style = static_cast<DWORD>(GetWindowLongW(window, GWL_STYLE));
    return IsStatic(window) && (style & SS_TYPEMASK) == SS_ICON && (style & WS_VISIBLE) != 0;
}

// The icon a message box shows, named after the MB_ICON... flag that selects it.
std::string IconKind(HWND dialog) {
    HICON shown = nullptr;
    for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr;
         child = GetWindow(child, GW_HWNDNEXT)) {
        if (ShowsIcon(child)) {
            shown = reinterpret_cast<HICON>(SendMessageW(child, STM_GETICON, 0, 0));
            break;
        }
    }
    if (shown == nullptr) {
        return "none";
    }
    // The system icons are shared, so the box holds the very handle LoadIcon gives.
    const struct {
        LPCWSTR resource;
        const char* kind;
    } kinds[] = {{IDI_HAND, "error"},
                 {IDI_EXCLAMATION, "warning"},
                 {IDI_ASTERISK, "information"},
                 {IDI_QUESTION, "question"}};
    for (const auto& kind : kinds) {
        if (LoadIconW(nullptr, kind.resource) == shown) {
            return kind.kind;
        }
    }
    return "other";
}

// "#32770" is the class of dialogs, message boxes among them.
bool IsDialog(HWND window) {
    return ClassName(window) == L"#32770";
}

// What a message box shows: its caption (as shown: Windows' default when none was given) and
// its text.
struct BoxText {
    std::wstring caption;
    std::wstring text;
};

BoxText ReadMessageBox(HWND box) {
    const HWND textControl = GetDlgItem(box, kMessageBoxTextId);
    return {WindowText(box), textControl != nullptr ? WindowText(textControl) : std::wstring()};
}

}  // namespace

// ---- The observer: its state, set-up and shut-down ----------------------------------------

class ObserverState {
  public:
    explicit ObserverState(const std::filesystem::path& directory);
    ~ObserverState();

    void CatchUp();
    // Called from the CBT hook on the module's calling thread.
    void OnActivate(HWND window);
    void OnDestroy(HWND window) { answered_.erase(window); }

  private:
    void SetUp(const std::filesystem::path& directory);
    void TakeDebugOutput();
    void HookMessageBoxes();
    void ShutDown();
    static DWORD WINAPI MonitorThread(void* state);
    void Monitor();

    Handle exclusive_;
    Handle section_;
    void* view_ = nullptr;
    Handle bufferReady_;
    Handle dataReady_;
    Handle stop_;
    Handle caughtUp_;
    Handle thread_;
    HHOOK hook_ = nullptr;
    std::FILE* notices_ = nullptr;
    std::FILE* icons_ = nullptr;
    std::FILE* trace_ = nullptr;
    DWORD processId_ = GetCurrentProcessId();
    // Sent through the debug output after each call; once the monitor sees it, every line the
    // calling thread wrote before it is in the trace file.
    std::string marker_;
    bool catchUpWorks_ = true;
    std::set<HWND> answered_;
};

namespace {

// The observer whose box hook is in place, for the hook procedure.
ObserverState* hookedState = nullptr;

}  // namespace

ObserverState::ObserverState(const std::filesystem::path& directory) {
    try {
        SetUp(directory);
    } catch (...) {
        ShutDown();
        throw;
    }
}

ObserverState::~ObserverState() {
    ShutDown();
}

void ObserverState::SetUp(const std::filesystem::path& directory) {
    std::filesystem::create_directories(directory);
    notices_ = CreateOutputFile(directory / kNoticeLogName);
    icons_ = CreateOutputFile(directory / kNoticeIconLogName);
    trace_ = CreateOutputFile(directory / kTraceLogName);
    marker_ = "movra-host catch-up " + std::to_string(processId_);
    TakeDebugOutput();
    HookMessageBoxes();
}

void ObserverState::ShutDown() {
    if (hook_ != nullptr) {
        UnhookWindowsHookEx(hook_);
        hookedState = nullptr;
        hook_ = nullptr;
    }
    if (thread_.value != nullptr) {
        CatchUp();
        SetEvent(stop_.value);
        WaitForSingleObject(thread_.value, INFINITE);
        thread_.Close();
    }
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    for (std::FILE** file : {&notices_, &icons_, &trace_}) {
        if (*file != nullptr) {
            std::fclose(*file);
            *file = nullptr;
        }
    }
    // The named objects must be gone before the next observer may make them anew.
    for (Handle* handle : {&section_, &bufferReady_, &dataReady_}) {
        handle->Close();
    }
    if (exclusive_.value != nullptr) {
        ReleaseMutex(exclusive_.value);
    }
}

// ---- The debug-output reader -----------------------------------------------------------

void ObserverState::TakeDebugOutput() {
    if (IsDebuggerPresent()) {
        Complain("a debugger takes the debug output; trace.log will stay empty");
    }
    exclusive_.value = CreateMutexW(nullptr, FALSE, kObserverMutexName);
    if (exclusive_.value == nullptr) {
        throw std::runtime_error("cannot create the observer mutex: " +
                                 SystemErrorText(GetLastError()));
    }
    if (WaitForSingleObject(exclusive_.value, 0) == WAIT_TIMEOUT) {
        Complain("waiting for another movra-host that observes debug output to end");
        WaitForSingleObject(exclusive_.value, INFINITE);
    }

    section_.value = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kDebugBufferSize, kDebugBufferName);
    const DWORD sectionError = GetLastError();
    if (section_.value == nullptr || sectionError == ERROR_ALREADY_EXISTS) {
        throw std::runtime_error(
            "cannot take the debug output: another debug-output monitor is running");
    }
    view_ = MapViewOfFile(section_.value, FILE_MAP_READ, 0, 0, kDebugBufferSize);
    bufferReady_.value = CreateEventW(nullptr, FALSE, FALSE, kBufferReadyName);
    dataReady_.value = CreateEventW(nullptr, FALSE, FALSE, kDataReadyName);
    stop_.value = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    caughtUp_.value = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (view_ == nullptr || bufferReady_.value == nullptr || dataReady_.value == nullptr ||
        stop_.value == nullptr || caughtUp_.value == nullptr) {
        throw std::runtime_error("cannot set up the debug output monitor: " +
                                 SystemErrorText(GetLastError()));
    }
    thread_.value = CreateThread(nullptr, 0, &ObserverState::MonitorThread, this, 0, nullptr);
    if (thread_.value == nullptr) {
        throw std::runtime_error("cannot start the debug output monitor: " +
                                 SystemErrorText(GetLastError()));
    }
    SetEvent(bufferReady_.value);
}

DWORD WINAPI ObserverState::MonitorThread(void* state) {
    static_cast<ObserverState*>(state)->Monitor();
    return 0;
}

void ObserverState::Monitor() {
    const HANDLE wakers[] = {dataReady_.value, stop_.value};
    while (WaitForMultipleObjects(2, wakers, FALSE, INFINITE) == WAIT_OBJECT_0) {
        const auto* buffer = static_cast<const char*>(view_);
        DWORD writer = 0;
        std::memcpy(&writer, buffer, sizeof writer);
        const char* text = buffer + sizeof writer;
        const std::string_view record(text, strnlen(text, kDebugBufferSize - sizeof writer));
        // Other programs' debug output passes by unrecorded.
        if (writer == processId_) {
            if (record == marker_) {
                SetEvent(caughtUp_.value);
            } else {
                std::fwrite(record.data(), 1, record.size(), trace_);
                std::fflush(trace_);
            }
        }
        SetEvent(bufferReady_.value);
    }
}

// ---- The catch-up --------------------------------------------------------------------------

void ObserverState::CatchUp() {
    if (!catchUpWorks_) {
        return;
    }
    // The marker queues behind whatever this thread wrote before, so it arrives last.
    OutputDebugStringA(marker_.c_str());
    if (WaitForSingleObject(caughtUp_.value, kCatchUpTimeoutMs) != WAIT_OBJECT_0) {
        Complain("the debug output does not come back; trace.log may miss lines");
        catchUpWorks_ = false;
    }
}

// ---- The box hooks: the observer's, then NoticeWatch's
// ---------------------------------------------------------------------------

namespace {

LRESULT CALLBACK CbtHook(int code, WPARAM wparam, LPARAM lparam) {
    if (hookedState != nullptr) {
        const auto window = reinterpret_cast<HWND>(wparam);
        if (code == HCBT_ACTIVATE) {
            hookedState->OnActivate(window);
        } else if (code == HCBT_DESTROYWND) {
            hookedState->OnDestroy(window);
        }
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

void ObserverState::HookMessageBoxes() {
    // Under Wine without a display, or with a Wine desktop left from a display that is gone, no
    // window can be made: message boxes then fail at once and are never seen.
    const HWND probe = CreateWindowExW(0, L"Static", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                       nullptr, nullptr);
    if (probe == nullptr) {
        throw std::runtime_error(
            "cannot create a window (no display?), so message boxes could not be seen");
    }
    DestroyWindow(probe);

    hook_ = SetWindowsHookExW(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
    if (hook_ == nullptr) {
        throw std::runtime_error("cannot hook message boxes: " + SystemErrorText(GetLastError()));
    }
    hookedState = this;
}

void ObserverState::OnActivate(HWND window) {
    // A box activated again (after another window had the focus) is recorded and answered only
    // once.
    if (!IsDialog(window) || !answered_.insert(window).second) {
        return;
    }
    BoxText box = ReadMessageBox(window);
    if (box.caption == kDefaultCaption) {
        box.caption.clear();
    }
    AppendLine(notices_,
               Utf8FromWide(box.caption) + "\t" + EscapeNoticeText(Utf8FromWide(box.text)));
    AppendLine(icons_, IconKind(window));
    PostMessageW(window, WM_COMMAND, IDOK, 0);
}

namespace {

void WriteError(const std::wstring& line) {
    // A console shows UTF-16 as it is; a pipe or a file gets UTF-8 like every other line.
    const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    std::fflush(stderr);
    if (error != nullptr && error != INVALID_HANDLE_VALUE && GetConsoleMode(error, &mode) != 0) {
        DWORD written = 0;
        WriteConsoleW(error, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    const std::string bytes = Utf8FromWide(line);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

class NoticeWatchState {
  public:
    HHOOK hook = nullptr;
    // The boxes up now, each echoed once however often it is activated.
    std::set<HWND> echoed;
    std::vector<std::string> shown;
};

namespace {

NoticeWatchState* watchedState = nullptr;

LRESULT CALLBACK WatchCbtHook(int code, WPARAM wparam, LPARAM lparam) {
    const auto window = reinterpret_cast<HWND>(wparam);
    if (watchedState != nullptr && code == HCBT_ACTIVATE && IsDialog(window) &&
        watchedState->echoed.insert(window).second) {
        const BoxText box = ReadMessageBox(window);
        WriteError(box.caption + L": " + box.text + L"\n");
        watchedState->shown.push_back(Utf8FromWide(box.text));
    } else if (watchedState != nullptr && code == HCBT_DESTROYWND) {
        watchedState->echoed.erase(window);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

}  // namespace

NoticeWatch::NoticeWatch() : state_(std::make_unique<NoticeWatchState>()) {
    state_->hook = SetWindowsHookExW(WH_CBT, WatchCbtHook, nullptr, GetCurrentThreadId());
    if (state_->hook == nullptr) {
        Complain("cannot hook message boxes, so notices show only on the desktop: " +
                 SystemErrorText(GetLastError()));
    }
    watchedState = state_.get();
}

NoticeWatch::~NoticeWatch() {
    if (state_->hook != nullptr) {
        UnhookWindowsHookEx(state_->hook);
    }
    watchedState = nullptr;
}

std::vector<std::string> NoticeWatch::TakeShown() {
    return std::exchange(state_->shown, {});
}

Observer::Observer(const std::filesystem::path& directory)
    : state_(std::make_unique<ObserverState>(directory)) {}

Observer::~Observer() = default;

void Observer::CatchUp() {
    state_->CatchUp();
}

}  // namespace movra::host
