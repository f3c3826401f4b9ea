#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Times as the programs show and take them: milliseconds since 1970-01-01
// 00:00 UTC, shown in local time. The same on every platform and width.
namespace wallclock {

// The times that every platform's local-time rules cover (Windows' end
// near the year 3000 and start at 1970-01-01 00:00 UTC): from 1970-01-02
// 00:00 UTC (inclusive) to 3000-01-01 00:00 UTC (exclusive).
inline constexpr std::int64_t FirstMs = 86'400'000;
inline constexpr std::int64_t EndMs = 32'503'680'000'000;
// "1970-01-02 to 2999-12-31 (UTC)", for messages.
std::string rangeText();

std::int64_t nowMs();

// "2026-12-16 15:04:05.123" (or without ".123"; with its offset,
// "2026-12-16 15:04:05.123+08:00"), local time. A time outside the range
// above is shown in UTC and says so: "3001-01-01 00:00:00.000 UTC".
std::string localTimeText(std::int64_t ms, bool withMilliseconds = true, bool withOffset = false);
// "2026-12-16T15:04:05.123+08:00", local time with its offset (ISO 8601);
// outside the range, UTC: "3001-01-01T00:00:00.000Z".
std::string isoTimeText(std::int64_t ms);

struct ParsedTime {
    enum Status { Ok, NotATime, OutOfRange };
    Status status = NotATime;
    std::int64_t ms = 0;
};
// Which instant a local time means where the clock showed it twice (the
// hour that the end of summer time repeats): the earlier one, for the start
// of a range, or the later one, for its end, so that a range never loses
// rows. A local time the clock skipped (the hour that the start of summer
// time leaves out) means the first instant after the gap, either way.
enum class Fold { Earlier, Later };
// An ISO 8601 date ("2026-12-16") or date-time ("2026-12-16T15:04",
// "...T15:04:05", "...T15:04:05.123", a blank in place of the T), local time
// unless it ends in "Z" or an offset ("+08:00", "+0800", "+08", "-05:00").
// NotATime for any other text or a date that does not exist; OutOfRange for
// a time outside the range above.
ParsedTime parseTime(std::string_view text, Fold fold = Fold::Earlier);

}  // namespace wallclock
