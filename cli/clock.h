#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Times as the command line shows and takes them: milliseconds since
// 1970-01-01 00:00 UTC, shown in local time.
namespace cli {

std::int64_t nowMs();
// "2026-12-16 15:04:05.123", local time.
std::string localTimeText(std::int64_t ms);
// "2026-12-16T15:04:05.123+08:00", local time with its offset (ISO 8601).
std::string isoTimeText(std::int64_t ms);
// An ISO 8601 date ("2026-12-16") or date-time ("2026-12-16T15:04",
// "...T15:04:05", "...T15:04:05.123", a blank in place of the T), local time
// unless it ends in "Z" or an offset ("+08:00", "+0800", "+08", "-05:00").
// Nothing for any other text or a date that does not exist.
std::optional<std::int64_t> parseTime(std::string_view text);

}  // namespace cli
