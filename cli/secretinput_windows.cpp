#include "secretinput.h"

#include <windows.h>

namespace cli {

namespace {

HANDLE input()
{
    return ::GetStdHandle(STD_INPUT_HANDLE);
}

DWORD saved = 0;

// Ctrl+C, Ctrl+Break or the console closed while the echo is off: the
// console's mode as it was, then the system's own handling (the end).
BOOL WINAPI restore(DWORD)
{
    ::SetConsoleMode(input(), saved);
    return FALSE;
}

std::string toUtf8(const std::wstring& text)
{
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace

bool inputIsTerminal()
{
    DWORD mode = 0;
    return ::GetConsoleMode(input(), &mode) != 0;
}

// Read as UTF-16 from the console itself, whatever its code page.
std::optional<std::string> readHiddenLine(std::string_view prompt)
{
    if (!::GetConsoleMode(input(), &saved))
        return readLine(stdin, 4096);
    ::SetConsoleCtrlHandler(restore, TRUE);
    ::SetConsoleMode(input(), (saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) | ENABLE_LINE_INPUT
                                  | ENABLE_PROCESSED_INPUT);
    // The prompt once the echo is off: what is typed after it never shows.
    std::fwrite(prompt.data(), 1, prompt.size(), stderr);
    std::fflush(stderr);
    std::wstring line;
    bool ended = false;
    wchar_t chunk[256];
    DWORD got = 0;
    while (!ended && line.size() < 4096 && ::ReadConsoleW(input(), chunk, 256, &got, nullptr) && got > 0) {
        line.append(chunk, got);
        ended = line.back() == L'\n';
    }
    ::SetConsoleMode(input(), saved);
    ::SetConsoleCtrlHandler(restore, FALSE);
    std::fputc('\n', stderr);  // the line end typed was not shown
    if (line.empty())
        return std::nullopt;
    while (!line.empty() && (line.back() == L'\n' || line.back() == L'\r'))
        line.pop_back();
    return toUtf8(line);
}

}  // namespace cli
