#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

// What the system knows of time: its clock, and its local-time rules. One
// implementation per system (localtime_posix.cpp, localtime_windows.cpp);
// every value is 64-bit, whatever the system's time_t.
namespace wallclock::system {

// A calendar date and a time of day, as fields (month 1-12, day 1-31).
struct Fields {
    std::int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

inline Fields fromTm(const std::tm& tm)
{
    return {tm.tm_year + std::int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Milliseconds since 1970-01-01 00:00 UTC.
std::int64_t nowMs();
// The local date and time at a second since 1970-01-01 UTC; nothing where
// the system cannot say.
std::optional<Fields> localFields(std::int64_t seconds);

}  // namespace wallclock::system
