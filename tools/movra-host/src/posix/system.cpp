#include <dlfcn.h>

#include <stdexcept>

#include "platform.h"
#include "text.h"

namespace movra::host {

ModuleLibrary::ModuleLibrary(const std::filesystem::path& path) {
    // Binding everything now makes a module with an unresolved symbol fail here, not mid-test.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error("cannot load module " + pathText(path) + ": " +
                                 (reason != nullptr ? reason : "unknown reason"));
    }
}

ModuleFunction ModuleLibrary::find(const char* name) const {
    return reinterpret_cast<ModuleFunction>(dlsym(library_, name));
}

std::filesystem::path defaultModulePath() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "libmovra.so";
}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void prepareProcess() {}

}  // namespace movra::host
