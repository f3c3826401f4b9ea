#include "localtime.h"

#include <ctime>

#include <windows.h>

// The C runtime's time_t is 32 bits on 32-bit Windows (and its time() and
// localtime() stop in 2038), so only its explicit 64-bit function is used,
// and the clock is read from Windows itself. That function covers
// 1970-01-01 00:00 UTC to the end of the year 3000.
static_assert(sizeof(__time64_t) == 8, "the runtime's 64-bit time functions");

namespace wallclock::system {

namespace {

using ReadClock = VOID(WINAPI*)(LPFILETIME);

// The precise clock where Windows has it (8 and later), its ordinary one
// (ticks of up to 16 ms) before.
ReadClock systemClock()
{
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        if (const FARPROC precise = GetProcAddress(kernel, "GetSystemTimePreciseAsFileTime"))
            return reinterpret_cast<ReadClock>(reinterpret_cast<void*>(precise));
    }
    return &GetSystemTimeAsFileTime;
}

}  // namespace

std::int64_t nowMs()
{
    static const ReadClock readClock = systemClock();
    FILETIME ft;
    readClock(&ft);
    const std::int64_t ticks = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // 100 ns ticks since 1601-01-01 UTC.
    constexpr std::int64_t ticksTo1970 = 116444736000000000;
    const std::int64_t since1970 = ticks - ticksTo1970;
    return since1970 / 10000 - (since1970 % 10000 < 0);
}

std::optional<Fields> localFields(std::int64_t seconds)
{
    const __time64_t t = seconds;
    std::tm tm{};
    if (_localtime64_s(&tm, &t) != 0)
        return std::nullopt;
    return fromTm(tm);
}

}  // namespace wallclock::system
