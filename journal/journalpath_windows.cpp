#include "journal.h"
#include "maywrite.h"

#include <windows.h>

#include <cstdlib>
#include <io.h>

namespace journal {

namespace {

std::string toUtf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return {};
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes.data(), size, nullptr, nullptr);
    bytes.pop_back();  // the terminating zero
    return bytes;
}

}  // namespace

std::string Journal::defaultPath()
{
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    const std::string base = local ? toUtf8(local) : std::string();
    if (base.empty())
        throw JournalError("journal: no folder for it: LOCALAPPDATA is not set");
    return base + "\\qm-tav-r8\\journal.sqlite";
}

bool mayWrite(const std::string& path)
{
    const int size = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    if (size <= 0)
        return false;
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), size);
    return _waccess(wide.c_str(), 2) == 0;
}

}  // namespace journal
