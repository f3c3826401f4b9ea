#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

// Where the program keeps its files for the user who runs it, as each system
// says (userfolders_posix.cpp: the XDG base directories; userfolders_windows.cpp:
// the user's application-data folders). Paths are UTF-8.
namespace userfolders {

// No such folder can be named: what() says which variables are missing
// ("neither XDG_DATA_HOME nor HOME is set").
class FolderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class Kind {
    // What the program gathers (the journal): $XDG_DATA_HOME (unset, empty
    // or relative: ~/.local/share); on Windows %LOCALAPPDATA%.
    Data,
    // What the user sets (the web face's users): $XDG_CONFIG_HOME (unset,
    // empty or relative: ~/.config); on Windows %APPDATA%.
    Config,
};

// The file called name in the program's own folder of that kind:
// <base>/qm-tav-r8/<name> (on Windows <base>\qm-tav-r8\<name>).
std::string programFile(Kind kind, std::string_view name);

}  // namespace userfolders
