#pragma once

#include <cstdint>
#include <span>

// A controller marks a datagram that is no report (a status) by its first
// byte; the window skips such datagrams, and the journal's "reports only"
// reads leave them out.
inline constexpr std::uint8_t StatusMarker = 0xC8;

inline bool IsStatusDatagram(std::span<const std::uint8_t> datagram)
{
    return !datagram.empty() && datagram.front() == StatusMarker;
}
