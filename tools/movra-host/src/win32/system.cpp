#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "platform.h"
#include "text.h"
#include "win32/utf8.h"

namespace movra::host {

namespace {

constexpr int kHostBits = sizeof(void*) == 8 ? 64 : 32;

// The width of the program a PE file holds (32 for x86, 64 for x64), from its file header;
// nothing when the file cannot be read or is no PE file for either.
std::optional<int> PeBits(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    IMAGE_DOS_HEADER dos{};
    if (!file.read(reinterpret_cast<char*>(&dos), sizeof dos) ||
        dos.e_magic != IMAGE_DOS_SIGNATURE) {
        return std::nullopt;
    }
    DWORD signature = 0;
    IMAGE_FILE_HEADER header{};
    if (!file.seekg(dos.e_lfanew) ||
        !file.read(reinterpret_cast<char*>(&signature), sizeof signature) ||
        signature != IMAGE_NT_SIGNATURE ||
        !file.read(reinterpret_cast<char*>(&header), sizeof header)) {
        return std::nullopt;
    }
    switch (header.Machine) {
        case IMAGE_FILE_MACHINE_I386:
            return 32;
        case IMAGE_FILE_MACHINE_AMD64:
            return 64;
        default:
            return std::nullopt;
    }
}

// Why the module did not load: a module of the other width is named as such, since Windows
// only calls it "not a valid Win32 application".
std::string LoadFailureText(const std::filesystem::path& path, DWORD error) {
    const std::optional<int> bits = PeBits(path);
    if (!bits || *bits == kHostBits) {
        return SystemErrorText(error) + "; name the module file with --module PATH (see --help)";
    }
    return PathText(path.filename()) + " is a " + std::to_string(*bits) +
           "-bit module and this host is " + std::to_string(kHostBits) +
           "-bit: use the one in the " + (kHostBits == 64 ? "x64" : "x86") +
           " folder, or name it with --module PATH";
}

}  // namespace

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) {
    // The altered search path finds the module's own dependencies beside it, as for the host.
    const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) {
        const DWORD error = GetLastError();
        throw std::runtime_error("cannot load module " + PathText(path) + ": " +
                                 LoadFailureText(path, error));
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

bool StandardOutputIsTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void PrepareProcess() {
    // Lines end in a bare line feed, as on Linux, so that one reader serves both builds.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // A crash ends the process instead of waiting in a dialog nobody will answer.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
}

}  // namespace movra::host
