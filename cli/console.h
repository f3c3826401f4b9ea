#pragma once

#include <functional>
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

// Whether a write to stdout has failed (a full disk, a device error); the
// later writes are then dropped. Read from any thread.
bool outputFailed();
// The end of the run: stdout flushed and closed. A write that failed, then
// or before, is said ("writing the output failed: <reason>") and makes the
// status 1; a reader that went away (a closed pipe) ends it quietly.
int finishOutput(int status);

// "qm-tav-r8: <message>" on stderr, one line (line breaks in the message
// become blanks), flushed.
void printError(std::string_view utf8);
// Where printError's lines go instead of stderr (a service's log), from the
// moment it is set; each line without "qm-tav-r8: " and its line end. Set
// before threads print, or with none printing. An empty one gives stderr back.
void setErrorSink(std::function<void(std::string_view)> sink);
// run's exit status; where it throws, what it throws said by printError and
// the status of that: 2 for a UsageError, 1 for any other exception.
int statusOf(const std::function<int()>& run);
// printError(message), then the failure's exit status (1).
int fail(std::string_view utf8);

// The program's name as the error lines begin with it.
inline constexpr std::string_view ProgramName = "qm-tav-r8";

}  // namespace cli
