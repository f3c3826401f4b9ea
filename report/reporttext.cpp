/*
 * Copies the datagram into a zeroed buffer one byte larger than the 1024 copied at most, so the
 * string always finds a terminator.
 */
#include "reporttext.h"

#include "datagramkind.h"

#include <algorithm>
#include <array>
#include <cstring>

std::optional<std::string> ReportText(std::span<const std::uint8_t> datagram)
{
    if (IsStatusDatagram(datagram))
        return std::nullopt;
    std::array<char, 1025> buffer{};
    const std::size_t n = std::min<std::size_t>(datagram.size(), 1024);
    if (n > 0)
        std::memcpy(buffer.data(), datagram.data(), n);
    return std::string(buffer.data());
}
