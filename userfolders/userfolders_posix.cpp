/*
 * Works out the path of a file from the environment without creating or checking anything on disk:
 * programFile tries the kind's XDG variable, then HOME, then the home folder in the password
 * database, and throws FolderError when none gives a folder.
 */
#include "userfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace userfolders {

namespace {

struct Base {
    const char* variable;
    const char* underHome;
};

Base baseOf(Kind kind)
{
    return kind == Kind::Data ? Base{"XDG_DATA_HOME", "/.local/share"} : Base{"XDG_CONFIG_HOME", "/.config"};
}

}  // namespace

// A relative XDG_*_HOME is ignored, as the base directory rules say.
std::string programFile(Kind kind, std::string_view name)
{
    const Base base = baseOf(kind);
    std::string folder;
    // XDG_CONFIG_HOME=/srv/conf with the name "users" gives /srv/conf/qm-tav-r8/users.
    if (const char* set = std::getenv(base.variable); set && *set == '/') {
        folder = set;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        folder = std::string(home) + base.underHome;
    } else if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && *user->pw_dir) {
        folder = std::string(user->pw_dir) + base.underHome;
    } else {
        throw FolderError(std::string("neither ") + base.variable + " nor HOME is set");
    }
    return folder + "/qm-tav-r8/" + std::string(name);
}

}  // namespace userfolders
