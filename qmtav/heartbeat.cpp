/*
 * Turns a setting's text into a whole number of milliseconds, and milliseconds back into seconds
 * as text.
 */
#include "heartbeat.h"

#include <charconv>
#include <string_view>
#include <system_error>

std::chrono::milliseconds HeartbeatInterval(const char* setting)
{
    if (!setting)
        return DefaultHeartbeat;
    const std::string_view text(setting);
    double seconds = 0;
    // Parses only a prefix: for "5s" end stops at the s, so the check below rejects it.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // Written so that NaN fails too.
    if (error != std::errc() || end != text.data() + text.size() || !(seconds >= 0.01 && seconds <= 24 * 3600.0))
        return DefaultHeartbeat;
    // Rounds to the nearest millisecond: 0.0126 gives 13.
    return std::chrono::milliseconds(static_cast<long long>(seconds * 1000 + 0.5));
}

std::string SecondsText(std::chrono::milliseconds interval)
{
    const long long ms = interval.count();
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) {
        // The added 1000 keeps leading zeros: 50 gives "1050", then "050", then "05".
        std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
        fraction.erase(fraction.find_last_not_of('0') + 1);
        text += "." + fraction;
    }
    return text;
}
