/*
 * Converts between milliseconds since 1970 UTC and written time. For output, local() splits off
 * the milliseconds and asks the system for the local fields. For input, parseTime reads the text
 * from left to right through digits() and accept(), which move one shared position, then takes the
 * time as local or applies the offset written after it. Both the ISO output and the parser rest on
 * daysFromCivil for calendar arithmetic.
 */
#include "clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace cli {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    // Years are counted from March, so January and February belong to the year before and a leap
    // day comes last. 1970-01-01 becomes year 1969, day 306, and the result is 0.
    y -= m <= 2;
    // Division truncates toward zero; taking off 399 first makes it round down for negative years,
    // so -1 falls in era -1 with yoe 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Rounds down, also for negative values: -1 ms gives second -1, and local() then gets 999 ms
// instead of a negative part.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::tm localTm(std::time_t t)
{
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

// Seconds that the local time of tm is ahead of UTC at time t.
long offsetSeconds(const std::tm& tm, std::time_t t)
{
    // The local fields are read as if they were UTC; what they differ from t by is the offset. At
    // t = 0, a local 01:00 gives 3600.
    const std::int64_t asUtc = daysFromCivil(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday) * 86400
                               + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    return static_cast<long>(asUtc - t);
}

struct Local {
    std::tm tm;
    int ms;
    std::time_t t;
};

Local local(std::int64_t ms)
{
    const std::int64_t seconds = floorDiv(ms, 1000);
    const auto t = static_cast<std::time_t>(seconds);
    return {localTm(t), static_cast<int>(ms - seconds * 1000), t};
}

// Reads exactly n digits at text[pos].
bool digits(std::string_view text, std::size_t& pos, int n, int& value)
{
    // pos moves only when all n digits are there; value may hold a partial number after a failure.
    if (pos + n > text.size())
        return false;
    value = 0;
    for (int i = 0; i < n; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += n;
    return true;
}

// A mismatch leaves pos alone, so several alternatives can be tried in a row.
bool accept(std::string_view text, std::size_t& pos, char c)
{
    if (pos < text.size() && text[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

int daysInMonth(int y, int m)
{
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // m must be 1 to 12, since it indexes the table.
    return m == 2 && leap ? 29 : days[m - 1];
}

}  // namespace

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string localTimeText(std::int64_t ms)
{
    const Local l = local(ms);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", l.tm.tm_year + 1900, l.tm.tm_mon + 1,
                  l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.ms);
    return text;
}

std::string isoTimeText(std::int64_t ms)
{
    const Local l = local(ms);
    const long offset = offsetSeconds(l.tm, l.t);
    // Split without the sign, which is printed on its own: -12600 seconds are 210 minutes, shown
    // as -03:30.
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    char text[128];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld:%02ld", l.tm.tm_year + 1900,
                  l.tm.tm_mon + 1, l.tm.tm_mday, l.tm.tm_hour, l.tm.tm_min, l.tm.tm_sec, l.ms,
                  offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return text;
}

std::optional<std::int64_t> parseTime(std::string_view text)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (!digits(text, pos, 4, year) || !accept(text, pos, '-') || !digits(text, pos, 2, month)
        || !accept(text, pos, '-') || !digits(text, pos, 2, day))
        return std::nullopt;
    // The month is tested first, because daysInMonth may not be called with one out of range.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return std::nullopt;
    // The time is optional: a date alone means midnight.
    if (accept(text, pos, 'T') || accept(text, pos, 't') || accept(text, pos, ' ')) {
        if (!digits(text, pos, 2, hour) || !accept(text, pos, ':') || !digits(text, pos, 2, minute))
            return std::nullopt;
        if (accept(text, pos, ':')) {
            if (!digits(text, pos, 2, second))
                return std::nullopt;
            if (accept(text, pos, '.') || accept(text, pos, ',')) {
                // Milliseconds from the first three digits of the fraction.
                int scale = 100, n = 0;
                // The scale runs 100, 10, 1, 0, so .5 gives 500 and .1239 gives 123; further
                // digits are read but add nothing.
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    ms += (text[pos++] - '0') * scale;
                    scale /= 10;
                    ++n;
                }
                if (n == 0)
                    return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 59)
            return std::nullopt;
    }
    const std::int64_t fields = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    if (pos == text.size()) {
        // Local time: the system says which offset held then.
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        // Negative, so that mktime works out itself whether daylight saving time applied.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1))
            return std::nullopt;
        return static_cast<std::int64_t>(t) * 1000 + ms;
    }
    int offset = 0;
    if (accept(text, pos, 'Z') || accept(text, pos, 'z')) {
        offset = 0;
    } else {
        const char sign = pos < text.size() ? text[pos] : '\0';
        if (sign != '+' && sign != '-')
            return std::nullopt;
        ++pos;
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh))
            return std::nullopt;
        // Minutes and colon are optional: +02, +0200 and +02:00 mean the same.
        if (pos < text.size()) {
            accept(text, pos, ':');
            if (!digits(text, pos, 2, om))
                return std::nullopt;
        }
        if (oh > 23 || om > 59)
            return std::nullopt;
        offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (pos != text.size())
        return std::nullopt;
    // An offset ahead of UTC is taken off: 12:00+02:00 is 10:00 UTC.
    return (fields - offset) * 1000 + ms;
}

}  // namespace cli
