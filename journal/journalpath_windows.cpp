/*
 * Answers through the wide-character check: path is UTF-8, which the narrow one would read in the
 * process's code page.
 */
#include "journal.h"
#include "maywrite.h"

#include <windows.h>

#include <io.h>

namespace journal {

bool mayWrite(const std::string& path)
{
    // Length -1 makes size include the terminating zero.
    const int size = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return false;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), size);
    return _waccess(wide.c_str(), 2) == 0;
}

}  // namespace journal
