#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// Datagrams as a capture that Wireshark reads: a classic pcap file of link
// type LINKTYPE_RAW, each record one IPv4 packet (IPv4 and UDP headers with
// their checksums, then the datagram). No Qt.
namespace capture {

// A file that cannot be written, or is no capture of ours to add to; a
// packet that does not fit in one IPv4 packet or one pcap record.
class PcapError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The pcap link type of records that are IP packets, headers first.
inline constexpr std::uint32_t LinkTypeRaw = 101;
inline constexpr std::uint32_t Snaplen = 65535;
// What one IPv4 packet holds after its 20-byte header and the 8 of UDP.
inline constexpr std::size_t MaxDatagram = 65535 - 20 - 8;

// 127.0.0.1 as 0x7F000001; a PcapError for anything but four dotted
// decimal numbers of 0-255.
std::uint32_t parseIpv4(const std::string& dotted);

// The IPv4 packet of one UDP datagram (addresses as parseIpv4 gives them):
// TTL 64, no fragments, both checksums.
std::vector<std::uint8_t> udpPacket(std::uint32_t srcAddr, std::uint16_t srcPort, std::uint32_t dstAddr,
                                    std::uint16_t dstPort, std::span<const std::uint8_t> datagram);

class PcapWriter {
public:
    // path (UTF-8): created with the file header when absent or empty; a
    // capture of link type LINKTYPE_RAW, in either byte order, with
    // microsecond or nanosecond times, is added to, in its byte order and
    // resolution. Anything else (not a pcap, another link type, a last
    // record cut short) is refused with a PcapError and left as it is.
    explicit PcapWriter(std::string path);

    // A datagram, kept until flush(); timeUs since 1970-01-01 00:00 UTC.
    void add(std::int64_t timeUs, std::uint32_t srcAddr, std::uint16_t srcPort, std::uint32_t dstAddr,
             std::uint16_t dstPort, std::span<const std::uint8_t> datagram);
    void add(std::chrono::system_clock::time_point time, std::uint32_t srcAddr, std::uint16_t srcPort,
             std::uint32_t dstAddr, std::uint16_t dstPort, std::span<const std::uint8_t> datagram);

    // Writes what was added since the last flush to the end of the file.
    void flush();

    const std::string& path() const { return path_; }
    bool nanoseconds() const { return nanoseconds_; }
    bool bigEndian() const { return bigEndian_; }

private:
    void field32(std::uint32_t value);
    void field16(std::uint16_t value);

    std::string path_;
    bool nanoseconds_ = false;
    bool bigEndian_;
    std::vector<std::uint8_t> pending_;
};

}  // namespace capture
