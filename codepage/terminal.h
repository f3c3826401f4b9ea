#pragma once

#include <cstdio>
#include <string_view>

// Text to a console, one implementation per system (terminal_posix.cpp,
// terminal_windows.cpp): a Windows console takes UTF-16, whatever its code
// page; a file or a pipe, and every POSIX terminal, takes the UTF-8 bytes.
namespace terminal {

// Writes UTF-8 to the console behind stream (stdout or stderr) and returns
// true; false, writing nothing, when the stream goes elsewhere.
bool writeConsole(std::FILE* stream, std::string_view utf8);

// Makes stdout and stderr write bytes as given ("\n" stays "\n").
void useBinaryOutput();

}  // namespace terminal
