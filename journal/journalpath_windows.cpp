#include "journal.h"

#include <windows.h>

#include <cstdlib>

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

}  // namespace journal
