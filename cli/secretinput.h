#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

// Secrets typed at the terminal, one implementation per system
// (secretinput_posix.cpp: termios; secretinput_windows.cpp: the console's
// mode).
namespace cli {

// Whether standard input is a terminal (on Windows, a console).
bool inputIsTerminal();

// The echo off, the prompt on stderr, then one line typed at that terminal,
// without its line end; nothing at the end of input. The echo is back on
// afterwards, also when Ctrl+C ends the program meanwhile.
std::optional<std::string> readHiddenLine(std::string_view prompt);

// One line of in without its line end (nor a CR before it); nothing at the
// end of input. Reads no further than the line's end, or than limit bytes.
inline std::optional<std::string> readLine(std::FILE* in, std::size_t limit)
{
    std::string line;
    int c = 0;
    while (line.size() < limit && (c = std::fgetc(in)) != EOF && c != '\n')
        line += static_cast<char>(c);
    if (c == EOF && line.empty())
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace cli
