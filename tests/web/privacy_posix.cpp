/*
 * Judges a path by its mode bits and owner as stat reports them, and brackets a test with a umask
 * change that openNewFiles() makes and restore() undoes.
 */
#include "privacy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace privacy {

namespace {
mode_t saved = 022;
}

std::string ownerOnlyProblem(const std::string& path, bool folder)
{
    struct stat s {};
    if (::stat(path.c_str(), &s) != 0)
        return "cannot stat it";
    const unsigned wanted = folder ? 0700 : 0600;
    char text[64];
    std::snprintf(text, sizeof text, "mode %04o where %04o was wanted", unsigned(s.st_mode & 07777), wanted);
    // Set-user-ID, set-group-ID and sticky bits count too: a folder at 02700 fails.
    if ((s.st_mode & 07777) != wanted)
        return text;
    if (s.st_uid != ::getuid())
        return "owned by another user";
    return {};
}

bool fileSystemKeepsAccess()
{
    return true;
}

std::string builtSecurityProblem()
{
    return {};
}

void openNewFiles()
{
    saved = ::umask(0);
}

void restore()
{
    ::umask(saved);
}

}  // namespace privacy
