/*
 * Appends time-stamped lines to a log file and moves it to numbered copies before it outgrows its
 * limit. write() builds the line, then holds the mutex while it rotates, reopens and writes;
 * open() and rotate() take no lock and rely on that.
 */
#include "logfile.h"

#include "wallclock.h"

#include <system_error>
#include <utility>

namespace cli {

namespace {

std::filesystem::path numbered(const std::filesystem::path& path, int n)
{
    std::filesystem::path p = path;
    p += "." + std::to_string(n);
    return p;
}

std::FILE* openForAppend(const std::filesystem::path& path)
{
#ifdef _WIN32
    return ::_wfopen(path.c_str(), L"ab");
#else
    return std::fopen(path.c_str(), "ab");
#endif
}

}  // namespace

LogFile::LogFile(std::filesystem::path path, std::uintmax_t maxBytes, int keep)
    : path_(std::move(path)), maxBytes_(maxBytes), keep_(keep < 1 ? 1 : keep)
{
    open();
}

LogFile::~LogFile()
{
    if (file_)
        std::fclose(file_);
}

void LogFile::open()
{
    file_ = openForAppend(path_);
    std::error_code error;
    // Counts what earlier runs left, so the limit holds across restarts; an unknown size counts as
    // 0.
    const std::uintmax_t size = std::filesystem::file_size(path_, error);
    size_ = error ? 0 : size;
    if (!file_)
        failed_ = true;
}

void LogFile::rotate()
{
    if (file_)
        std::fclose(file_);
    file_ = nullptr;
    std::error_code ignored;
    std::filesystem::remove(numbered(path_, keep_), ignored);
    // Highest number first, so no copy overwrites one still to be moved: with keep 3, .3 is
    // removed, .2 becomes .3, then .1 becomes .2. Gaps are ignored.
    for (int n = keep_ - 1; n >= 1; --n)
        std::filesystem::rename(numbered(path_, n), numbered(path_, n + 1), ignored);
    std::error_code error;
    std::filesystem::rename(path_, numbered(path_, 1), error);
    if (error)
        failed_ = true;  // goes on in the same file, past the size
    open();
}

void LogFile::write(std::string_view utf8)
{
    std::string line = wallclock::localTimeText(wallclock::nowMs(), true, true);
    line += ' ';
    for (char c : utf8)
        line += (c == '\n' || c == '\r') ? ' ' : c;
    line += '\n';
    const std::lock_guard lock(mutex_);
    // An empty file is never rotated, so a line longer than maxBytes still goes out whole.
    if (file_ && size_ > 0 && size_ + line.size() > maxBytes_)
        rotate();
    // Each write tries again to open a missing file, so logging can resume; failed_ stays set.
    if (!file_) {
        open();
        if (!file_)
            return;
    }
    if (std::fwrite(line.data(), 1, line.size(), file_) != line.size() || std::fflush(file_) != 0)
        failed_ = true;
    size_ += line.size();
}

bool LogFile::failed() const
{
    const std::lock_guard lock(mutex_);
    return failed_;
}

}  // namespace cli
