#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace cli {

// A program's own log, for a service that has no console: one line each,
// "2026-12-18 09:15:02.123+08:00 <text>", appended and flushed at once, from
// any thread. Once the file would pass maxBytes it is renamed to <path>.1
// (an older .1 to .2, and so on; the oldest of keep is dropped) and a new
// one begun, so that months of lines take at most (keep + 1) × maxBytes.
// A line that cannot be written is dropped (a log cannot report its own
// failure); failed() says whether one was.
class LogFile {
public:
    static constexpr std::uintmax_t DefaultMaxBytes = 10 * 1024 * 1024;
    static constexpr int DefaultKeep = 5;

    explicit LogFile(std::filesystem::path path, std::uintmax_t maxBytes = DefaultMaxBytes, int keep = DefaultKeep);
    ~LogFile();
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;

    void write(std::string_view utf8);
    bool failed() const;
    const std::filesystem::path& path() const { return path_; }

private:
    void open();
    void rotate();

    const std::filesystem::path path_;
    const std::uintmax_t maxBytes_;
    const int keep_;
    mutable std::mutex mutex_;
    std::FILE* file_ = nullptr;
    std::uintmax_t size_ = 0;
    bool failed_ = false;
};

}  // namespace cli
