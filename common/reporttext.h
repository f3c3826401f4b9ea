#pragma once

#include "datagramkind.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>

// The UDP port controllers send their reports to, on which the window
// listens.
inline constexpr int ReportPort = 50000;

// The text a report datagram shows: its first 1024 bytes up to the first
// zero byte; nothing for a datagram whose first byte is 0xC8 (status reports).
inline std::optional<std::string> ReportText(std::span<const std::uint8_t> datagram)
{
    if (IsStatusDatagram(datagram))
        return std::nullopt;
    std::array<char, 1025> buffer{};
    const std::size_t n = std::min<std::size_t>(datagram.size(), 1024);
    if (n > 0)
        std::memcpy(buffer.data(), datagram.data(), n);
    return std::string(buffer.data());
}
