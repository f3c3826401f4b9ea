/*
 * Names a file under the user's application-data folder, reading the variable as wide characters
 * and returning UTF-8, so folder names outside the ANSI code page survive.
 */
#include "userfolders.h"

#include <cstdlib>
#include <filesystem>

namespace userfolders {

std::string programFile(Kind kind, std::string_view name)
{
    const wchar_t* variable = kind == Kind::Data ? L"LOCALAPPDATA" : L"APPDATA";
    const wchar_t* set = _wgetenv(variable);
    if (!set || !*set)
        throw FolderError(std::filesystem::path(variable).string() + " is not set");
    const std::u8string base = std::filesystem::path(set).u8string();
    return std::string(base.begin(), base.end()) + "\\qm-tav-r8\\" + std::string(name);
}

}  // namespace userfolders
