#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Files that only the user who runs the program may read: the web face's
// users. The steps differ per system (privatefile_posix.cpp,
// privatefile_windows.cpp); the order of them is privatefile.cpp's.
namespace web {

// A path given as UTF-8 (std::filesystem takes a plain std::string in the
// system's code page on Windows).
inline std::filesystem::path pathFromUtf8(std::string_view utf8)
{
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// Puts bytes into the file at path (UTF-8) at once: written whole into a new
// file beside it, flushed to disk, then renamed over the old one, so that a
// reader sees the old file or the new one, never a part. The new file is
// the user's alone from its creation (POSIX: mode 0600; Windows: an access
// list of the user and the Administrators, inheriting nothing), and so is
// every missing folder made for it (POSIX: 0700). Throws
// std::runtime_error: "PATH: cannot write it: <the system's reason>".
void writePrivateFile(const std::string& path, std::string_view bytes);

namespace privatefile {

// The steps, one implementation per system; each throws std::system_error
// with the system's error.

// A new folder, the user's alone; one that is there already is left as it is.
void makeFolder(const std::filesystem::path& folder);
// A new file (none may be there) holding bytes, the user's alone, flushed
// to disk and closed.
void createFile(const std::filesystem::path& file, std::string_view bytes);
// from in place of to in one step (to replaced where it is there). On
// Windows from takes the access list that to had: one an administrator
// widened (for a service) stays so.
void replace(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace privatefile

}  // namespace web
