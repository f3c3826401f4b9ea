#pragma once

#include <chrono>
#include <string>

// How often the simulated service reports that it is still running when it
// has nothing else to report.
constexpr std::chrono::milliseconds DefaultHeartbeat = std::chrono::seconds(60);

// The interval that the setting QMTAV_HEARTBEAT_SECONDS asks for: seconds,
// a fraction allowed ("0.2"). Null (not set), not a number, or outside 10 ms
// to a day: DefaultHeartbeat.
std::chrono::milliseconds HeartbeatInterval(const char* setting);

// An interval as seconds, to the millisecond: "60", "0.25".
std::string SecondsText(std::chrono::milliseconds interval);
