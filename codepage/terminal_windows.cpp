#include "terminal.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <string>

namespace terminal {

namespace {

// The console behind a stream, or nothing when it goes to a file or pipe.
HANDLE consoleOf(std::FILE* stream)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

}  // namespace

bool writeConsole(std::FILE* stream, std::string_view utf8)
{
    static const HANDLE out = consoleOf(stdout);
    static const HANDLE err = consoleOf(stderr);
    const HANDLE console = stream == stdout ? out : err;
    if (!console)
        return false;
    std::fflush(stream);
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    DWORD written = 0;
    WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    return true;
}

void useBinaryOutput()
{
    // Bytes as written: no "\n" made "\r\n" by the C library.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

}  // namespace terminal
