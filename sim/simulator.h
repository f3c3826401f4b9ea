#pragma once

#include "socket.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The parts of the controller simulator that do no I/O: its command line,
// what it says about a datagram, and the datagrams it sends.
namespace sim {

inline constexpr std::uint16_t DefaultListenPort = 65534;
inline constexpr std::uint16_t DefaultReportPort = 50000;
inline constexpr int MaxStatusSeconds = 86400;

struct Options {
    net::Endpoint listen;        // network byte order
    std::uint32_t reportTo = 0;  // network byte order: status and plain reports
    std::uint16_t reportPort = DefaultReportPort;
    int statusSeconds = 0;       // 0: no status datagrams
    std::optional<std::string> report;  // GBK text of the one plain report
    bool help = false;
};

// The options, or a message saying what is wrong with the command line.
struct ParsedOptions {
    Options options;
    std::string error;
};

// args: the command line without the program's name.
ParsedOptions ParseOptions(std::span<const std::string_view> args);
std::string UsageText();

bool IsOpenDoorFrame(std::span<const std::uint8_t> datagram);
// "door opened", or "unknown datagram, N bytes" with the first bytes in hex.
std::string DescribeDatagram(std::span<const std::uint8_t> datagram);

// The GBK report a door-open frame is answered with, at a local time shown
// as "2025-05-01 12:00:00".
std::string DoorOpenedReport(std::string_view time);
// A status datagram: its first byte 0xC8 marks it as one the report display
// skips.
std::string StatusDatagram(std::string_view time);
std::optional<std::string> Utf8ToGbk(std::string_view utf8);

}  // namespace sim
