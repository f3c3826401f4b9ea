/*
 * Finds the library's folders from the running program's own path and loads it through dlopen and
 * dlsym.
 */
#include "loadedlibrary.h"

#include <dlfcn.h>

#include <filesystem>
#include <system_error>

const char* LoadedLibrary::fileName()
{
    return "libqmtav.so";
}

std::vector<std::string> LoadedLibrary::places()
{
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        throw LibraryLoadError("the controller library cannot be looked for: the program's own path is unknown ("
                               + error.message() + ")");
    // A program at /opt/x/bin/prog gives /opt/x/bin, then /opt/x/lib/qm-tav-r8-sample.
    const std::filesystem::path folder = program.parent_path();
    return {folder.string(), (folder.parent_path() / "lib" / "qm-tav-r8-sample").string()};
}

void LoadedLibrary::open()
{
    // Every entry bound now, none shared with what loads later.
    handle_ = ::dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char* reason = ::dlerror();
        throw LibraryLoadError("the controller library " + path_ + " cannot be loaded: "
                               + (reason ? reason : "unknown error"));
    }
}

// Gives null for an unknown name instead of throwing; load() relies on that to list what is
// absent.
void* LoadedLibrary::entry(const char* name) const
{
    return ::dlsym(handle_, name);
}
