#include "console.h"

#include "command.h"
#include "terminal.h"

#include <cstdio>
#include <string>

namespace cli {

namespace {

void put(std::FILE* stream, std::string_view bytes)
{
    if (!terminal::writeConsole(stream, bytes))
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

void setUpOutput() { terminal::useBinaryOutput(); }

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
