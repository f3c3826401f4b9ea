/*
 * Reads the system clock and turns seconds into local calendar fields with localtime_r, which
 * fills the caller's own struct, so threads share no result buffer.
 */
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

}  // namespace wallclock::system
