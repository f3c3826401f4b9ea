/*
 * Appends UDP datagrams to a classic pcap file, each wrapped in IPv4 and UDP headers made up for
 * it. The constructor either checks a file that already has content and takes over its byte order
 * and time unit, or writes a new file header. add() then builds a packet with udpPacket() and
 * queues a record in pending_, and flush() appends the queue to the file; until then nothing added
 * is on disk. Two byte orders are at work: packet headers are big-endian (put16, put32), the pcap
 * fields follow the file (field16, field32).
 */
#include "pcapwriter.h"

#include <bit>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace capture {

namespace {

constexpr std::uint32_t MagicMicro = 0xA1B2C3D4;
constexpr std::uint32_t MagicNano = 0xA1B23C4D;
constexpr std::uint32_t MagicPcapng = 0x0A0D0D0A;  // a section header block, alike in both byte orders
constexpr std::size_t FileHeaderSize = 24;
constexpr std::size_t RecordHeaderSize = 16;

// Going through char8_t makes the path read the bytes as UTF-8; a plain char string would be taken
// in the system's code page on Windows.
std::filesystem::path fromUtf8(const std::string& text)
{
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string reason()
{
    return std::strerror(errno);
}

std::uint32_t read32(const unsigned char* p, bool bigEndian)
{
    if (bigEndian)
        return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
    return std::uint32_t(p[3]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t value)
{
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value));
}

// The sum of RFC 1071 over bytes (an odd last byte padded with a zero),
// added to sum, not yet folded or complemented.
std::uint32_t addWords(std::uint32_t sum, std::span<const std::uint8_t> bytes)
{
    // Pieces can be chained only if all but the last have an even length, or the words would
    // shift. 32 bits hold the sum of a whole packet: 32,768 words of 0xFFFF stay below 2^31.
    for (std::size_t i = 0; i < bytes.size(); i += 2)
        sum += std::uint32_t(bytes[i]) << 8 | (i + 1 < bytes.size() ? bytes[i + 1] : 0);
    return sum;
}

std::uint16_t complementOf(std::uint32_t sum)
{
    // One fold can carry again: 0x2FFFF becomes 0x10001, then 0x0002, and the result is 0xFFFD.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

// What an existing file is, from its first bytes and its length; throws
// what is wrong with it.
struct Existing {
    bool bigEndian = false;
    bool nanoseconds = false;
};

Existing readExisting(const std::string& path, std::uintmax_t size)
{
    std::ifstream in(fromUtf8(path), std::ios::binary);
    if (!in)
        throw PcapError("cannot read " + path + ": " + reason());
    unsigned char header[FileHeaderSize];
    if (size < FileHeaderSize || !in.read(reinterpret_cast<char*>(header), FileHeaderSize))
        throw PcapError(path + " is not a pcap capture: " + std::to_string(size) + " bytes, shorter than a pcap file header");
    Existing e;
    const std::uint32_t magic = read32(header, false);
    if (magic == MagicPcapng)
        throw PcapError(path + " is a pcapng capture: only a classic pcap file is added to");
    // A big-endian file starts with A1 B2 C3 D4, which read as little-endian gives 0xD4C3B2A1 and
    // matches only on the second reading.
    if (magic == MagicMicro || magic == MagicNano) {
        e.nanoseconds = magic == MagicNano;
    } else if (const std::uint32_t big = read32(header, true); big == MagicMicro || big == MagicNano) {
        e.bigEndian = true;
        e.nanoseconds = big == MagicNano;
    } else {
        throw PcapError(path + " is not a pcap capture (no pcap magic number at its start)");
    }
    const std::uint32_t versions = read32(header + 4, e.bigEndian);
    // Two 16-bit fields were read as one. Version 2.4 is 02 00 04 00 in a little-endian file, read
    // as 0x00040002 with the major number low; big-endian gives 0x00020004, with it high.
    const std::uint32_t major = e.bigEndian ? versions >> 16 : versions & 0xFFFF;
    if (major != 2)
        throw PcapError(path + " is a pcap capture of version " + std::to_string(major) + ", not 2");
    const std::uint32_t linkType = read32(header + 20, e.bigEndian);
    if (linkType != LinkTypeRaw)
        throw PcapError(path + " is a pcap capture of link type " + std::to_string(linkType) +
                        ", not LINKTYPE_RAW (101): its packets are not IP packets alone");
    // Every record whole: a record added after one cut short would be read
    // as part of it.
    std::uintmax_t at = FileHeaderSize;
    while (at < size) {
        unsigned char record[RecordHeaderSize];
        if (size - at < RecordHeaderSize || !in.seekg(static_cast<std::streamoff>(at)) ||
            !in.read(reinterpret_cast<char*>(record), RecordHeaderSize))
            throw PcapError(path + ": its last record is cut short (at byte " + std::to_string(at) + ")");
        // Steps over the data by the captured length at offset 8: a record at 24 with 40 bytes of
        // data puts the next at 80. Only the headers are read, so the seek above is needed each
        // time.
        at += RecordHeaderSize + read32(record + 8, e.bigEndian);
        if (at > size)
            throw PcapError(path + ": its last record is cut short (its data ends past the file's end)");
    }
    return e;
}

}  // namespace

std::uint32_t parseIpv4(const std::string& dotted)
{
    std::uint32_t address = 0;
    const char* p = dotted.data();
    const char* end = p + dotted.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (p == end || *p++ != '.'))
            throw PcapError("not an IPv4 address: \"" + dotted + "\"");
        unsigned part = 0;
        const auto [next, error] = std::from_chars(p, end, part);
        // Reading into an unsigned refuses a minus sign, and the length limit refuses 0001;
        // leading zeros within three digits are read as decimal, so 010 is 10.
        if (error != std::errc() || next == p || next - p > 3 || part > 255)
            throw PcapError("not an IPv4 address: \"" + dotted + "\"");
        address = address << 8 | part;
        p = next;
    }
    if (p != end)
        throw PcapError("not an IPv4 address: \"" + dotted + "\"");
    return address;
}

std::vector<std::uint8_t> udpPacket(std::uint32_t srcAddr, std::uint16_t srcPort, std::uint32_t dstAddr,
                                    std::uint16_t dstPort, std::span<const std::uint8_t> datagram)
{
    if (datagram.size() > MaxDatagram)
        throw PcapError("a datagram of " + std::to_string(datagram.size()) + " bytes does not fit in an IPv4 packet (at most " +
                        std::to_string(MaxDatagram) + ")");
    // The limit above must keep 28 bytes of headers plus the data within 16 bits, or this length
    // and the IP total would be cut.
    const auto udpLength = static_cast<std::uint16_t>(8 + datagram.size());
    std::vector<std::uint8_t> packet;
    packet.reserve(20 + udpLength);
    packet.push_back(0x45);  // version 4, a header of five words
    packet.push_back(0);
    put16(packet, static_cast<std::uint16_t>(20 + udpLength));
    put32(packet, 0);       // identification, flags, fragment offset
    packet.push_back(64);   // TTL
    packet.push_back(17);   // UDP
    put16(packet, 0);       // the checksum, below
    put32(packet, srcAddr);
    put32(packet, dstAddr);
    // Taken while packet holds just the 20 header bytes and a zero in the checksum's place; once
    // UDP bytes follow, the sum would cover them too.
    const std::uint16_t ipSum = complementOf(addWords(0, packet));
    packet[10] = static_cast<std::uint8_t>(ipSum >> 8);
    packet[11] = static_cast<std::uint8_t>(ipSum);

    put16(packet, srcPort);
    put16(packet, dstPort);
    put16(packet, udpLength);
    put16(packet, 0);
    packet.insert(packet.end(), datagram.begin(), datagram.end());
    // The pseudo-header: both addresses, the protocol, the UDP length.
    std::uint32_t sum = addWords(0, std::span(packet).subspan(12, 8));
    sum += 17 + udpLength;
    // The UDP part comes last, since its length may be odd.
    sum = addWords(sum, std::span(packet).subspan(20));
    std::uint16_t udpSum = complementOf(sum);
    if (udpSum == 0)
        udpSum = 0xFFFF;  // 0 would say "no checksum"
    // Bytes 26 and 27: the checksum lies 6 into the UDP header, which starts at 20.
    packet[26] = static_cast<std::uint8_t>(udpSum >> 8);
    packet[27] = static_cast<std::uint8_t>(udpSum);
    return packet;
}

PcapWriter::PcapWriter(std::string path) : path_(std::move(path)), bigEndian_(std::endian::native == std::endian::big)
{
    std::error_code error;
    const std::filesystem::path file = fromUtf8(path_);
    const bool there = std::filesystem::exists(file, error);
    if (error)
        throw PcapError("cannot look at " + path_ + ": " + error.message());
    const std::uintmax_t size = there ? std::filesystem::file_size(file, error) : 0;
    if (error)
        throw PcapError("cannot add to " + path_ + ": " + error.message());
    // An empty file counts as new and gets a header.
    if (size > 0) {
        const Existing existing = readExisting(path_, size);
        bigEndian_ = existing.bigEndian;
        nanoseconds_ = existing.nanoseconds;
        return;
    }
    field32(MagicMicro);
    field16(2);  // version 2.4
    field16(4);
    field32(0);  // GMT offset, unused
    field32(0);  // accuracy, unused
    field32(Snaplen);
    field32(LinkTypeRaw);
    flush();
}

void PcapWriter::add(std::int64_t timeUs, std::uint32_t srcAddr, std::uint16_t srcPort, std::uint32_t dstAddr,
                     std::uint16_t dstPort, std::span<const std::uint8_t> datagram)
{
    // Division rounds toward zero, so -5 µs would give second 0 and pass; hence -1 for any
    // negative time. The upper bound is the record's unsigned 32-bit field.
    const std::int64_t seconds = timeUs >= 0 ? timeUs / 1000000 : -1;
    if (seconds < 0 || seconds > 0xFFFFFFFF)
        throw PcapError("a time of " + std::to_string(timeUs) + " µs since 1970 does not fit in a pcap record");
    // Built before the first field is queued: if it throws, pending_ holds no half record.
    const std::vector<std::uint8_t> packet = udpPacket(srcAddr, srcPort, dstAddr, dstPort, datagram);
    // 1,500,000 µs gives second 1 and a fraction of 500,000, or 500,000,000 in a nanosecond file.
    const auto fraction = static_cast<std::uint32_t>(timeUs % 1000000);
    field32(static_cast<std::uint32_t>(seconds));
    field32(nanoseconds_ ? fraction * 1000 : fraction);
    // Captured and original length, equal because nothing is cut off.
    field32(static_cast<std::uint32_t>(packet.size()));
    field32(static_cast<std::uint32_t>(packet.size()));
    pending_.insert(pending_.end(), packet.begin(), packet.end());
}

void PcapWriter::add(std::chrono::system_clock::time_point time, std::uint32_t srcAddr, std::uint16_t srcPort,
                     std::uint32_t dstAddr, std::uint16_t dstPort, std::span<const std::uint8_t> datagram)
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch());
    add(us.count(), srcAddr, srcPort, dstAddr, dstPort, datagram);
}

void PcapWriter::flush()
{
    if (pending_.empty())
        return;
    std::ofstream out(fromUtf8(path_), std::ios::binary | std::ios::app);
    if (!out)
        throw PcapError("cannot write " + path_ + ": " + reason());
    out.write(reinterpret_cast<const char*>(pending_.data()), static_cast<std::streamsize>(pending_.size()));
    // Pushes the stream's buffer out, so that a failed write shows in the check below and not in
    // the destructor, where it would go unseen.
    out.flush();
    if (!out)
        throw PcapError("cannot write " + path_ + ": " + reason());
    pending_.clear();
}

void PcapWriter::field32(std::uint32_t value)
{
    // 0xA1B2C3D4 in little-endian order: shifts of 0, 8, 16 and 24 give D4, C3, B2, A1.
    for (int i = 0; i < 4; ++i)
        pending_.push_back(static_cast<std::uint8_t>(value >> (bigEndian_ ? 24 - 8 * i : 8 * i)));
}

void PcapWriter::field16(std::uint16_t value)
{
    for (int i = 0; i < 2; ++i)
        pending_.push_back(static_cast<std::uint8_t>(value >> (bigEndian_ ? 8 - 8 * i : 8 * i)));
}

}  // namespace capture
