#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <stdexcept>

#include "platform.h"
#include "text.h"
#include "win32/utf8.h"

namespace movra::host {

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) {
    // The altered search path finds the module's own dependencies beside it, as for the host.
    const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        throw std::runtime_error("cannot load module " + PathText(path) + ": " +
                                 SystemErrorText(GetLastError()) +
                                 "; name the module file with --module PATH (see --help)");
    }
    library_ = static_cast<void*>(module);
}

ModuleFunction ModuleLibrary::Find(const char* name) const {
    return reinterpret_cast<ModuleFunction>(GetProcAddress(static_cast<HMODULE>(library_), name));
}

std::filesystem::path DefaultModulePath() {
    std::wstring path(MAX_PATH, L'\0');
    while (true) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).parent_path() / L"Movra.dll";
}

std::vector<std::string> CommandLineArguments(int, char**) {
    // The narrow argv is in the ANSI code page and loses what it cannot hold.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> arguments;
    for (int at = 0; at < count; ++at) {
        arguments.push_back(Utf8FromWide(wide[at]));
    }
    LocalFree(wide);
    return arguments;
}

bool StandardInputIsTerminal() {
    // A console, not just any character device: NUL is one too.
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void PrepareProcess() {
    // Lines end in a bare line feed, as on Linux, so that one reader serves both builds.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A crash ends the process instead of waiting in a dialog nobody will answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace movra::host
