#include "console.h"

#include "command.h"

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#endif

namespace cli {

namespace {

#ifdef _WIN32
// The console behind a stream, or nothing when it goes to a file or pipe.
HANDLE consoleOf(std::FILE* stream)
{
    const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) ? h : nullptr;
}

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
#else
bool writeConsole(std::FILE*, std::string_view) { return false; }
#endif

void put(std::FILE* stream, std::string_view bytes)
{
    if (!writeConsole(stream, bytes))
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

}  // namespace

void writeLine(std::string_view utf8)
{
    std::string line(utf8);
    line += '\n';
    put(stdout, line);
}

void printLine(std::string_view utf8)
{
    writeLine(utf8);
    flushOut();
}

void flushOut() { std::fflush(stdout); }

void writeRaw(std::string_view bytes) { put(stdout, bytes); }

void setUpOutput()
{
#ifdef _WIN32
    // Bytes as written: no "\n" made "\r\n" by the C library.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void printError(std::string_view utf8)
{
    std::string line(ProgramName);
    line += ": ";
    for (char c : utf8)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    line += '\n';
    std::fflush(stdout);
    put(stderr, line);
    std::fflush(stderr);
}

int fail(std::string_view utf8)
{
    printError(utf8);
    return ExitFailure;
}

}  // namespace cli
