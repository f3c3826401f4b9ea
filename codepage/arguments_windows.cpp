// The program's arguments on Windows, from the command line's own UTF-16
// text: argv is in the system's ANSI code page, which may lack them.
#include "cp936.h"

#include <windows.h>
#include <shellapi.h>

namespace cp936 {

namespace {

std::string wideToUtf8(const wchar_t* wide)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();  // the terminating NUL
    return out;
}

}  // namespace

std::vector<std::string> utf8Arguments(int, char*[])
{
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(wideToUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace cp936
