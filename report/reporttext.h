#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The UDP port controllers send their reports to, on which the window
// listens.
inline constexpr int ReportPort = 50000;

// The text a report datagram shows: its first 1024 bytes up to the first
// zero byte; nothing for a datagram whose first byte is 0xC8 (status reports).
std::optional<std::string> ReportText(std::span<const std::uint8_t> datagram);
