/*
 * Picks the library file, has the system's part open it, and fills the table of entries by name.
 * Both constructors end in load(), so an object that exists has all three entries; any failure
 * leaves the constructor as a LibraryLoadError.
 */
#include "loadedlibrary.h"

#include <filesystem>
#include <utility>

namespace {

// The char8_t string tells path that the bytes are UTF-8; a plain string would be read in the
// system's narrow encoding, which differs on Windows.
std::filesystem::path fromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

}  // namespace

LoadedLibrary::LoadedLibrary()
{
    const std::vector<std::string> folders = places();
    // The first folder that holds the file decides: if that file fails to load, the error goes out
    // and later folders are not tried.
    for (const std::string& folder : folders) {
        const std::filesystem::path file = fromUtf8(folder) / fileName();
        std::error_code error;
        if (std::filesystem::exists(file, error)) {
            const std::u8string name = file.u8string();
            path_.assign(name.begin(), name.end());
            load();
            return;
        }
    }
    std::string where;
    for (const std::string& folder : folders)
        where += (where.empty() ? "" : " nor in ") + folder;
    throw LibraryLoadError(std::string("the controller library ") + fileName() + " is missing: not in " + where);
}

LoadedLibrary::LoadedLibrary(const std::string& path) : path_(path)
{
    load();
}

void LoadedLibrary::load()
{
    // Has to come first, since entry() searches the handle that open() sets.
    open();
    entries_.call = reinterpret_cast<QmtavEntries::Call>(entry("call"));
    entries_.setCallback = reinterpret_cast<QmtavEntries::SetCallback>(entry("setCallback"));
    entries_.freeBuffer = reinterpret_cast<QmtavEntries::FreeBuffer>(entry("freeBuffer"));
    // Collects every absent name before throwing, so one message can say "lacks the entries call,
    // freeBuffer".
    std::string missing;
    int count = 0;
    for (const auto& [found, name] : {std::pair<bool, const char*>{entries_.call != nullptr, "call"},
                                      {entries_.setCallback != nullptr, "setCallback"},
                                      {entries_.freeBuffer != nullptr, "freeBuffer"}}) {
        if (found)
            continue;
        missing += (missing.empty() ? "" : ", ") + std::string(name);
        ++count;
    }
    if (count > 0)
        throw LibraryLoadError("the controller library " + path_ + " lacks the entr" + (count > 1 ? "ies " : "y ")
                               + missing);
}
