#include "journal.h"
#include "maywrite.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace journal {

namespace {

std::string homeFolder()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (const passwd* user = getpwuid(getuid()); user && user->pw_dir && *user->pw_dir)
        return user->pw_dir;
    throw JournalError("journal: no folder for it: neither XDG_DATA_HOME nor HOME is set");
}

}  // namespace

// A relative XDG_DATA_HOME is ignored, as the base directory rules say.
std::string Journal::defaultPath()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    const std::string base = data && *data == '/' ? std::string(data) : homeFolder() + "/.local/share";
    return base + "/qm-tav-r8/journal.sqlite";
}

bool mayWrite(const std::string& path)
{
    return access(path.c_str(), W_OK) == 0;
}

}  // namespace journal
