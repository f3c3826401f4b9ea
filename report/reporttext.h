#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

// The text a report datagram shows: its first 1024 bytes up to the first
// zero byte; nothing for a datagram whose first byte is 0xC8 (status reports).
std::optional<std::string> ReportText(std::span<const std::uint8_t> datagram);
