#pragma once

#include <string>
#include <string_view>

// The command line's output: UTF-8 lines on stdout and stderr. To a file or
// a pipe the bytes go as they are; to a Windows console they are written as
// UTF-16, so that Chinese shows right whatever the console's code page.
namespace cli {

// Called once at the start: on Windows, stdout and stderr take bytes as
// they are (no "\n" turned into CR LF).
void setUpOutput();

// One line (the newline is added) on stdout, flushed.
void printLine(std::string_view utf8);
// The same without the flush, for many lines at once; flushOut() ends them.
void writeLine(std::string_view utf8);
void flushOut();
// Bytes on stdout as they are (a CSV's byte-order mark, CR LF line ends).
void writeRaw(std::string_view bytes);

// "qm-tav-r8: <message>" on stderr, one line (line breaks in the message
// become blanks), flushed.
void printError(std::string_view utf8);
// printError(message), then the failure's exit status (1).
int fail(std::string_view utf8);

// The program's name as the error lines begin with it.
inline constexpr std::string_view ProgramName = "qm-tav-r8";

}  // namespace cli
