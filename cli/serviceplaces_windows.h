#pragma once

// Windows only: where an installed service keeps its data, and who may
// reach it. Under %ProgramData%\qm-tav-r8: the journal and each service's
// log, and a settings folder per service (its config, the files it names);
// the service runs as NT AUTHORITY\LocalService with a SID of its own
// (NT SERVICE\<name>), and the access lists name that SID.

#include <windows.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cli::winservice {

// UTF-8 text (a name, a path, a log line) as the system's calls take it.
std::wstring utf16(std::string_view utf8);

struct Places {
    std::filesystem::path data;      // %ProgramData%\qm-tav-r8
    std::filesystem::path settings;  // <data>\<name>
    std::filesystem::path journal;   // <data>\journal.sqlite
    std::filesystem::path log;       // <data>\<name>.log
};
Places places(const std::wstring& name);

// The SID that Windows gives the service of this name (NT SERVICE\<name>):
// S-1-5-80- and the SHA-1 of the name in capitals (UTF-16), as five numbers.
// Throws std::system_error.
std::vector<unsigned char> serviceSid(std::wstring_view name);
// "S-1-5-80-…" of a SID.
std::string sidText(const void* sid);

// An access list, freed with LocalFree.
struct LocalFreer {
    void operator()(void* p) const { ::LocalFree(p); }
};
using Acl = std::unique_ptr<ACL, LocalFreer>;

// The settings folder's list: the service (read, write, delete) and the
// Administrators (everything), both passed on to what is made in it, and
// nothing else. Throws std::system_error.
Acl settingsAcl(const void* service);
// The data folder's list: SYSTEM and the Administrators (everything), the
// service (read, write, delete), and the other services that base (the
// folder's list before, may be null) let in, since the journal is theirs
// too; nothing else. Throws std::system_error.
Acl dataAcl(const void* service, const ACL* base);

// Makes the folder where missing, then gives it the list, protected (the
// parent's is not inherited), passed on to what is in it already. Throws
// std::system_error.
void protectFolder(const std::filesystem::path& folder, const ACL* acl);
// The folder's list as it is now (an empty pointer where it has none).
Acl folderAcl(const std::filesystem::path& folder);

}  // namespace cli::winservice
