#include "localtime.h"

#include <chrono>
#include <ctime>

namespace wallclock::system {

static_assert(sizeof(std::time_t) >= 8, "a 32-bit time_t stops in 2038");

std::int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::optional<Fields> localFields(std::int64_t seconds)
{
    const std::time_t t = seconds;
    std::tm tm{};
    if (!localtime_r(&t, &tm))
        return std::nullopt;
    return fromTm(tm);
}

std::optional<std::int64_t> fromLocalFields(const Fields& f)
{
    std::optional<std::tm> local = toTm(f);
    if (!local)
        return std::nullopt;
    std::tm& tm = *local;
    tm.tm_wday = -1;
    const std::time_t t = std::mktime(&tm);
    // -1 is also 1969-12-31 23:59:59 UTC: only a success sets the weekday.
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1)
        return std::nullopt;
    return static_cast<std::int64_t>(t);
}

}  // namespace wallclock::system
