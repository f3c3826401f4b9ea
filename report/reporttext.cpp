#include "reporttext.h"

#include <algorithm>
#include <array>
#include <cstring>

std::optional<std::string> ReportText(std::span<const std::uint8_t> datagram)
{
    std::array<char, 1025> buffer{};
    const std::size_t n = std::min<std::size_t>(datagram.size(), 1024);
    if (n > 0)
        std::memcpy(buffer.data(), datagram.data(), n);
    if (static_cast<std::uint8_t>(buffer[0]) == 0xC8)
        return std::nullopt;
    return std::string(buffer.data());
}
