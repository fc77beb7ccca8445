#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>

#include "platform.h"
#include "text.h"

namespace movra::host {

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) {
    // Binding everything now makes a module with an unresolved symbol fail here, not mid-test.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error("cannot load module " + PathText(path) + ": " +
                                 (reason != nullptr ? reason : "unknown reason") +
                                 "; name the module file with --module PATH (see --help)");
    }
}

ModuleFunction ModuleLibrary::Find(const char* name) const {
    return reinterpret_cast<ModuleFunction>(dlsym(library_, name));
}

std::filesystem::path DefaultModulePath() {
    const std::filesystem::path folder =
        std::filesystem::read_symlink("/proc/self/exe").parent_path();
    std::filesystem::path beside = folder / "libmovra.so";
    // A build folder has the module beside the program; an installed program finds it in the
    // library folder of its own prefix.
    std::filesystem::path installed = (folder / MOVRA_HOST_INSTALLED_MODULE).lexically_normal();
    std::error_code error;
    if (!std::filesystem::exists(beside, error) && std::filesystem::exists(installed, error)) {
        return installed;
    }
    return beside;
}

std::vector<std::string> CommandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

bool StandardInputIsTerminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool StandardOutputIsTerminal() {
    return isatty(STDOUT_FILENO) == 1;
}

void PrepareProcess() {}

}  // namespace movra::host
