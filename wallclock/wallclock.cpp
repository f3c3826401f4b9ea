#include "wallclock.h"

#include "localtime.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace wallclock {

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t y, int m, int d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The UTC date and time of a second since 1970 (the inverse of the above).
system::Fields utcFields(std::int64_t seconds)
{
    const std::int64_t days = floorDiv(seconds, 86400);
    const std::int64_t inDay = seconds - days * 86400;
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (month <= 2), month, day, static_cast<int>(inDay / 3600),
            static_cast<int>(inDay / 60 % 60), static_cast<int>(inDay % 60)};
}

std::int64_t secondsOf(const system::Fields& f)
{
    return daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

bool inRange(std::int64_t ms) { return ms >= FirstMs && ms < EndMs; }

// A time as shown: its fields, its milliseconds, and its offset from UTC in
// seconds, or none where it is shown in UTC for want of a local time.
struct Shown {
    system::Fields fields;
    int ms;
    std::optional<std::int64_t> offset;
};

// "+08:00", "-05:00", "+05:45".
std::string offsetText(std::int64_t offset)
{
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    char text[16];
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    return text;
}

Shown shown(std::int64_t ms)
{
    const std::int64_t seconds = floorDiv(ms, 1000);
    const int part = static_cast<int>(ms - seconds * 1000);
    if (inRange(ms)) {
        if (const auto local = system::localFields(seconds))
            return {*local, part, secondsOf(*local) - seconds};
    }
    return {utcFields(seconds), part, std::nullopt};
}

// Reads exactly n digits at text[pos].
bool digits(std::string_view text, std::size_t& pos, int n, int& value)
{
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
    return m == 2 && leap ? 29 : days[m - 1];
}

// The offset from UTC, in seconds, that the local clock had at an instant.
std::optional<std::int64_t> offsetAt(std::int64_t seconds)
{
    const auto local = system::localFields(seconds);
    if (!local)
        return std::nullopt;
    return secondsOf(*local) - seconds;
}

// The instant (ms) at which the local clock showed the fields and ms,
// resolved as Fold says, from the offsets a day before and a day after (a
// clock changes at most once within them); nothing where the system cannot
// say.
std::optional<std::int64_t> localInstant(const system::Fields& fields, int ms, Fold fold)
{
    const std::int64_t local = secondsOf(fields);
    const auto before = offsetAt(local - 86400);
    const auto after = offsetAt(local + 86400);
    if (!before || !after)
        return std::nullopt;
    std::optional<std::int64_t> earliest, latest;
    for (const std::int64_t offset : {*before, *after}) {
        const std::int64_t t = local - offset;
        if (offsetAt(t) != offset)
            continue;
        earliest = earliest ? std::min(*earliest, t) : t;
        latest = latest ? std::max(*latest, t) : t;
    }
    if (earliest)
        return (fold == Fold::Earlier ? *earliest : *latest) * 1000 + ms;
    // Skipped: the change lies between the two readings; the first second
    // of the new offset is found by halving.
    std::int64_t old = local - std::max(*before, *after);
    std::int64_t changed = local - std::min(*before, *after);
    while (changed - old > 1) {
        const std::int64_t middle = old + (changed - old) / 2;
        (offsetAt(middle) == before ? old : changed) = middle;
    }
    return changed * 1000;
}

ParsedTime inRangeOrNot(std::int64_t ms)
{
    return {inRange(ms) ? ParsedTime::Ok : ParsedTime::OutOfRange, ms};
}

}  // namespace

std::string rangeText() { return "1970-01-02 to 2999-12-31 (UTC)"; }

std::int64_t nowMs() { return system::nowMs(); }

std::string localTimeText(std::int64_t ms, bool withMilliseconds, bool withOffset)
{
    const Shown s = shown(ms);
    char part[8] = "";
    if (withMilliseconds)
        std::snprintf(part, sizeof part, ".%03d", s.ms);
    const std::string zone = !s.offset ? " UTC" : withOffset ? offsetText(*s.offset) : "";
    char text[96];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02d %02d:%02d:%02d%s%s", static_cast<long long>(s.fields.year),
                  s.fields.month, s.fields.day, s.fields.hour, s.fields.minute, s.fields.second, part, zone.c_str());
    return text;
}

std::string isoTimeText(std::int64_t ms)
{
    const Shown s = shown(ms);
    const std::string zone = s.offset ? offsetText(*s.offset) : "Z";
    char text[128];
    std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d%s", static_cast<long long>(s.fields.year),
                  s.fields.month, s.fields.day, s.fields.hour, s.fields.minute, s.fields.second, s.ms, zone.c_str());
    return text;
}

ParsedTime parseTime(std::string_view text, Fold fold)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, ms = 0;
    if (!digits(text, pos, 4, year) || !accept(text, pos, '-') || !digits(text, pos, 2, month)
        || !accept(text, pos, '-') || !digits(text, pos, 2, day))
        return {};
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month))
        return {};
    if (accept(text, pos, 'T') || accept(text, pos, 't') || accept(text, pos, ' ')) {
        if (!digits(text, pos, 2, hour) || !accept(text, pos, ':') || !digits(text, pos, 2, minute))
            return {};
        if (accept(text, pos, ':')) {
            if (!digits(text, pos, 2, second))
                return {};
            if (accept(text, pos, '.') || accept(text, pos, ',')) {
                // Milliseconds from the first three digits of the fraction.
                int scale = 100, n = 0;
                while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
                    ms += (text[pos++] - '0') * scale;
                    scale /= 10;
                    ++n;
                }
                if (n == 0)
                    return {};
            }
        }
        if (hour > 23 || minute > 59 || second > 59)
            return {};
    }
    const system::Fields fields{year, month, day, hour, minute, second};
    if (pos == text.size()) {
        // Local time: the system says which offset held then. Where it cannot
        // say, the time lies outside what it covers; a date well inside the
        // range is never refused by it.
        const std::int64_t asUtc = secondsOf(fields) * 1000 + ms;
        if (asUtc < FirstMs - 86'400'000 || asUtc >= EndMs + 86'400'000)
            return {ParsedTime::OutOfRange, asUtc};
        const auto t = localInstant(fields, ms, fold);
        if (!t)
            return {ParsedTime::OutOfRange, asUtc};
        return inRangeOrNot(*t);
    }
    int offset = 0;
    if (accept(text, pos, 'Z') || accept(text, pos, 'z')) {
        offset = 0;
    } else {
        const char sign = pos < text.size() ? text[pos] : '\0';
        if (sign != '+' && sign != '-')
            return {};
        ++pos;
        int oh = 0, om = 0;
        if (!digits(text, pos, 2, oh))
            return {};
        if (pos < text.size()) {
            accept(text, pos, ':');
            if (!digits(text, pos, 2, om))
                return {};
        }
        if (oh > 23 || om > 59)
            return {};
        offset = (sign == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    }
    if (pos != text.size())
        return {};
    return inRangeOrNot((secondsOf(fields) - offset) * 1000 + ms);
}

}  // namespace wallclock
