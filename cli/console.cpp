/*
 * Writes UTF-8 text to stdout and stderr and turns a run's outcome into an exit status. Output to
 * stdout goes through put(), and the first error there is kept in the atomic outputError, after
 * which further stdout writes are dropped. finishOutput() closes stdout and weighs that error, so
 * it has to come after the last write.
 */
#include "console.h"

#include "command.h"
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

namespace cli {

namespace {

// The error number of the first write to stdout that failed; 0: none.
std::atomic<int> outputError{0};

void outputFailedWith(int error)
{
    int none = 0;
    // Succeeds only while outputError is still 0, so a later failure never replaces the first
    // reason. An error number of 0 becomes EIO, since 0 stands for no failure.
    outputError.compare_exchange_strong(none, error != 0 ? error : EIO);
}

void put(std::FILE* stream, std::string_view bytes)
{
    if (stream == stdout && outputFailed())
        return;
    if (terminal::writeConsole(stream, bytes))
        return;
    // Cleared so that a stale errno from an earlier call is not taken for this write's reason.
    errno = 0;
    if (std::fwrite(bytes.data(), 1, bytes.size(), stream) != bytes.size() && stream == stdout)
        outputFailedWith(errno);
}

void flushStdout()
{
    errno = 0;
    if (std::fflush(stdout) != 0)
        outputFailedWith(errno);
}

}  // namespace

bool outputFailed()
{
    return outputError.load() != 0;
}

int finishOutput(int status)
{
    // Buffered bytes may fail only at the flush or the close, so both come before the error is
    // read.
    flushStdout();
    errno = 0;
    if (std::fclose(stdout) != 0)
        outputFailedWith(errno);
    const int error = outputError.load();
    if (error == 0)
        return status;
    if (error != EPIPE)
        printError(std::string("writing the output failed: ") + std::strerror(error));
    // A closed pipe prints nothing but still turns 0 into 1; a status of 2 stays 2.
    return status == ExitSuccess ? ExitFailure : status;
}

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

void flushOut() { flushStdout(); }

void writeRaw(std::string_view bytes) { put(stdout, bytes); }

void setUpOutput() { terminal::useBinaryOutput(); }

namespace {
std::function<void(std::string_view)> errorSink;
}

void setErrorSink(std::function<void(std::string_view)> sink) { errorSink = std::move(sink); }

void printError(std::string_view utf8)
{
    std::string line(ProgramName);
    line += ": ";
    for (char c : utf8)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    while (!line.empty() && line.back() == ' ')
        line.pop_back();
    if (errorSink) {
        errorSink(std::string_view(line).substr(ProgramName.size() + 2));
        return;
    }
    line += '\n';
    // Earlier stdout lines go out first, so that on a shared terminal the error follows them.
    if (!outputFailed())
        flushStdout();
    put(stderr, line);
    std::fflush(stderr);
}

int statusOf(const std::function<int()>& run)
{
    try {
        return run();
    } catch (const UsageError& e) {
        printError(e.what());
        return ExitUsage;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

int fail(std::string_view utf8)
{
    printError(utf8);
    return ExitFailure;
}

}  // namespace cli
