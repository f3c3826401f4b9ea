#pragma once

#include <cstdint>
#include <ctime>
#include <limits>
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

// The same as the C library's broken-down time; nothing for a year it cannot
// hold. tm_isdst -1: the rules say whether summer time is in force.
inline std::optional<std::tm> toTm(const Fields& f)
{
    if (f.year - 1900 < std::numeric_limits<int>::min() || f.year - 1900 > std::numeric_limits<int>::max())
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(f.year - 1900);
    tm.tm_mon = f.month - 1;
    tm.tm_mday = f.day;
    tm.tm_hour = f.hour;
    tm.tm_min = f.minute;
    tm.tm_sec = f.second;
    tm.tm_isdst = -1;
    return tm;
}

inline Fields fromTm(const std::tm& tm)
{
    return {tm.tm_year + std::int64_t{1900}, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Milliseconds since 1970-01-01 00:00 UTC.
std::int64_t nowMs();
// The local date and time at a second since 1970-01-01 UTC; nothing where
// the system cannot say.
std::optional<Fields> localFields(std::int64_t seconds);
// The second since 1970-01-01 UTC at which the local clock showed these
// fields (the offset in force then, summer time as the rules say); nothing
// where the system cannot say.
std::optional<std::int64_t> fromLocalFields(const Fields& fields);

}  // namespace wallclock::system
