// The pcap writer: the file header, each record's IPv4 and UDP headers with
// their checksums (checked here by the rules of RFC 768 and RFC 1071, on
// their own, and against a packet worked out by hand), which files it adds
// to and in what form, and which it refuses and leaves alone.

#include "check.h"
#include "pcapwriter.h"
#include "tempfolder.h"

#include <bit>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using capture::PcapError;
using capture::PcapWriter;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t Loopback = 0x7F000001;

Bytes readFile(const std::string& path)
{
    std::ifstream in(fromUtf8(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(fromUtf8(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::uint32_t get32(const Bytes& b, std::size_t at, bool bigEndian)
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v |= std::uint32_t(b.at(at + i)) << (bigEndian ? 24 - 8 * i : 8 * i);
    return v;
}

std::uint16_t get16(const Bytes& b, std::size_t at, bool bigEndian = true)
{
    return static_cast<std::uint16_t>(bigEndian ? b.at(at) << 8 | b.at(at + 1) : b.at(at + 1) << 8 | b.at(at));
}

// A value as so many bytes in a byte order.
void put(Bytes& out, std::uint64_t value, int size, bool bigEndian)
{
    for (int i = 0; i < size; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (bigEndian ? 8 * (size - 1 - i) : 8 * i)));
}

// The one's complement sum of 16-bit big-endian words, an odd last byte
// taken as the high half of a word, carries folded back in: 0xFFFF over a
// header or segment whose checksum is right.
std::uint16_t onesSum(const Bytes& words)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < words.size(); ++i)
        sum += i % 2 == 0 ? std::uint32_t(words[i]) << 8 : words[i];
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(sum);
}

// The UDP pseudo-header, then the UDP header and data of an IPv4 packet.
Bytes checkedUdp(const Bytes& packet)
{
    Bytes words(packet.begin() + 12, packet.begin() + 20);  // source, destination
    words.push_back(0);
    words.push_back(packet.at(9));
    words.push_back(packet.at(24));  // the UDP length
    words.push_back(packet.at(25));
    words.insert(words.end(), packet.begin() + 20, packet.end());
    return words;
}

struct Datagram {
    const char* name;
    std::uint32_t src;
    std::uint16_t srcPort;
    std::uint32_t dst;
    std::uint16_t dstPort;
    Bytes bytes;
};

// Every field of the packet as the datagram says; both checksums right.
void checkPacket(const Datagram& d, const Bytes& packet)
{
    const std::string name = d.name;
    if (!CHECK(packet.size() == 28 + d.bytes.size()))
        return;
    CHECK_EQ(std::to_string(packet[0]), "69");  // 0x45: version 4, five words
    CHECK(get16(packet, 2) == packet.size());
    CHECK(packet[8] == 64);
    CHECK(packet[9] == 17);
    CHECK(get32(packet, 12, true) == d.src);
    CHECK(get32(packet, 16, true) == d.dst);
    CHECK(onesSum(Bytes(packet.begin(), packet.begin() + 20)) == 0xFFFF);
    CHECK(get16(packet, 20) == d.srcPort);
    CHECK(get16(packet, 22) == d.dstPort);
    CHECK(get16(packet, 24) == 8 + d.bytes.size());
    CHECK(get16(packet, 26) != 0);  // 0 says "no checksum"
    if (!checkThat(onesSum(checkedUdp(packet)) == 0xFFFF, "UDP checksum", __FILE__, __LINE__, name))
        return;
    CHECK(Bytes(packet.begin() + 28, packet.end()) == d.bytes);
}

void packetHeaders()
{
    Bytes large(1500);
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const Datagram datagrams[] = {
        {"empty", Loopback, 40000, Loopback, 50000, {}},
        {"one byte", 0x7F000002, 1, 0x7F0000FE, 65535, {0xC8}},
        {"odd length", Loopback, 50000, 0x7F123456, 50001, bytesOf("\xD5\xC5\xC8\xFD!")},
        {"1500 bytes", 0x7FFFFFFF, 65535, 0x7F000000, 50000, large},
        {"the largest", Loopback, 9, Loopback, 9, Bytes(capture::MaxDatagram, 0xAB)},
    };
    for (const Datagram& d : datagrams)
        checkPacket(d, capture::udpPacket(d.src, d.srcPort, d.dst, d.dstPort, d.bytes));

    bool refused = false;
    try {
        capture::udpPacket(Loopback, 1, Loopback, 2, Bytes(capture::MaxDatagram + 1));
    } catch (const PcapError&) {
        refused = true;
    }
    CHECK(refused);
}

// 127.0.0.1:40000 to 127.0.0.1:50000, the two bytes C8 01, summed by hand:
// IPv4 4500+001E+0000+0000+4011+7F00+0001+7F00+0001 = 0x18331, folded
// 0x8332, complemented 0x7CCD; UDP 7F00+0001+7F00+0001 (addresses)
// +0011+000A (protocol, length) +9C40+C350+000A+0000+C801 = 0x325B8, folded
// 0x25BB, complemented 0xDA44.
void handWorkedPacket()
{
    const Bytes packet = capture::udpPacket(Loopback, 40000, Loopback, 50000, Bytes{0xC8, 0x01});
    CHECK(get16(packet, 10) == 0x7CCD);
    CHECK(get16(packet, 26) == 0xDA44);
}

// A datagram whose UDP sum comes to 0xFFFF, so that its checksum is 0: sent
// as 0xFFFF instead, which a receiver takes alike.
void zeroChecksumSentAsAllOnes()
{
    const Bytes empty = capture::udpPacket(Loopback, 40000, Loopback, 50000, Bytes{0, 0});
    Bytes withoutSum = checkedUdp(empty);
    withoutSum[12 + 6] = withoutSum[12 + 7] = 0;  // the UDP checksum field
    const std::uint16_t word = static_cast<std::uint16_t>(0xFFFF - onesSum(withoutSum));
    const Bytes packet = capture::udpPacket(Loopback, 40000, Loopback, 50000,
                                            Bytes{static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)});
    CHECK(get16(packet, 26) == 0xFFFF);
    CHECK(onesSum(checkedUdp(packet)) == 0xFFFF);
}

void addressesParsed()
{
    const struct {
        const char* text;
        std::optional<std::uint32_t> address;
    } cases[] = {
        {"127.0.0.1", 0x7F000001},     {"0.0.0.0", 0},           {"255.255.255.255", 0xFFFFFFFF},
        {"10.20.30.40", 0x0A141E28},   {"127.0.0.256", {}},      {"127.0.0", {}},
        {"127.0.0.1.", {}},           {"127.0.0.1 ", {}},       {"127..0.1", {}},
        {"", {}},                      {"-1.0.0.0", {}},         {"0127.0.0.1", {}},
        {"a.b.c.d", {}},
    };
    for (const auto& c : cases) {
        std::optional<std::uint32_t> got;
        try {
            got = capture::parseIpv4(c.text);
        } catch (const PcapError&) {
        }
        checkThat(got == c.address, "parseIpv4", __FILE__, __LINE__, c.text);
    }
}

// A new file: the header, then the records, in this machine's byte order.
void newFileHeaderAndRecords()
{
    TempFolder folder;
    const std::string path = folder.file("新的.pcap");
    PcapWriter writer(path);
    const Bytes header = readFile(path);
    if (!CHECK(header.size() == 24))
        return;
    const bool big = std::endian::native == std::endian::big;
    CHECK(get32(header, 0, big) == 0xA1B2C3D4);
    CHECK(get16(header, 4, big) == 2);
    CHECK(get16(header, 6, big) == 4);
    CHECK(get32(header, 8, big) == 0);
    CHECK(get32(header, 12, big) == 0);
    CHECK(get32(header, 16, big) == 65535);
    CHECK(get32(header, 20, big) == 101);

    // 2038-01-19T03:14:08.000001Z, past where a signed 32-bit time ends;
    // then the same moment as a time point.
    const std::int64_t when = 2147483648000001;
    const Bytes a = bytesOf("\xD5\xC5\xC8\xFD");
    const Bytes b = {0xC8, 1, 2};
    writer.add(when, Loopback, 40000, 0x7F000002, 50000, a);
    writer.add(std::chrono::system_clock::time_point(std::chrono::microseconds(when + 1999998)), 0x7F000002, 50000,
               Loopback, 40000, b);
    CHECK(readFile(path).size() == 24);  // nothing until flush()
    writer.flush();
    const Bytes file = readFile(path);
    const Bytes packetA = capture::udpPacket(Loopback, 40000, 0x7F000002, 50000, a);
    const Bytes packetB = capture::udpPacket(0x7F000002, 50000, Loopback, 40000, b);
    if (!CHECK(file.size() == 24 + 16 + packetA.size() + 16 + packetB.size()))
        return;
    std::size_t at = 24;
    for (const auto& [seconds, fraction, packet] :
         {std::tuple{2147483648u, 1u, packetA}, std::tuple{2147483649u, 999999u, packetB}}) {
        CHECK(get32(file, at, big) == seconds);
        CHECK(get32(file, at + 4, big) == fraction);
        CHECK(get32(file, at + 8, big) == packet.size());
        CHECK(get32(file, at + 12, big) == packet.size());
        CHECK(Bytes(file.begin() + at + 16, file.begin() + at + 16 + packet.size()) == packet);
        at += 16 + packet.size();
    }
    writer.flush();  // nothing more to write
    CHECK(readFile(path).size() == file.size());
}

// A file header as another program may have written it.
Bytes pcapHeader(bool bigEndian, bool nano, std::uint32_t linkType = 101)
{
    Bytes h;
    put(h, nano ? 0xA1B23C4D : 0xA1B2C3D4, 4, bigEndian);
    put(h, 2, 2, bigEndian);
    put(h, 4, 2, bigEndian);
    put(h, 0, 4, bigEndian);
    put(h, 0, 4, bigEndian);
    put(h, 262144, 4, bigEndian);
    put(h, linkType, 4, bigEndian);
    return h;
}

Bytes withRecord(Bytes file, bool bigEndian, std::size_t size, std::size_t cutBy = 0)
{
    put(file, 1700000000, 4, bigEndian);
    put(file, 5, 4, bigEndian);
    put(file, size, 4, bigEndian);
    put(file, size, 4, bigEndian);
    Bytes data(size - cutBy, 0x45);
    file.insert(file.end(), data.begin(), data.end());
    return file;
}

Bytes firstBytes(const Bytes& bytes, std::size_t n)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

// Six bytes of a record's sixteen: the writer that wrote it stopped there.
Bytes withPartialRecordHeader(Bytes file)
{
    put(file, 1700000000, 4, false);
    put(file, 5, 2, false);
    return file;
}

struct Existing {
    const char* name;
    std::optional<Bytes> content;  // none: no file
    // Added to: in this byte order and resolution; else refused.
    std::optional<bool> bigEndian;
    bool nano = false;
};

void addedToOrRefused()
{
    const bool native = std::endian::native == std::endian::big;
    const Bytes pcapng = {0x0A, 0x0D, 0x0D, 0x0A, 0x1C, 0, 0, 0, 0x4D, 0x3C, 0x2B, 0x1A};
    const Existing cases[] = {
        {"absent", std::nullopt, native},
        {"empty", Bytes{}, native},
        {"little-endian, microseconds", withRecord(pcapHeader(false, false), false, 40), false, false},
        {"big-endian, microseconds", withRecord(pcapHeader(true, false), true, 40), true, false},
        {"little-endian, nanoseconds", withRecord(pcapHeader(false, true), false, 28), false, true},
        {"big-endian, nanoseconds, no records", pcapHeader(true, true), true, true},
        {"text", bytesOf("time,peer,text\n2024-01-01,127.0.0.1,hello\n"), std::nullopt},
        {"shorter than a header", firstBytes(pcapHeader(false, false), 20), std::nullopt},
        {"Ethernet", withRecord(pcapHeader(false, false, 1), false, 60), std::nullopt},
        {"big-endian Ethernet", pcapHeader(true, false, 1), std::nullopt},
        {"pcapng", pcapng, std::nullopt},
        {"last record cut short", withRecord(pcapHeader(false, false), false, 40, 3), std::nullopt},
        {"last record header cut short", withPartialRecordHeader(pcapHeader(true, false)), std::nullopt},
    };
    for (const Existing& c : cases) {
        TempFolder folder;
        const std::string path = folder.file("抓包 " + std::string(c.name) + ".pcap");
        if (c.content)
            writeFile(path, *c.content);
        const Bytes datagram = bytesOf("\xD5\xC5\xC8\xFD");
        std::string refusal;
        try {
            PcapWriter writer(path);
            writer.add(1700000000123456, Loopback, 40000, Loopback, 50000, datagram);
            writer.flush();
        } catch (const PcapError& e) {
            refusal = e.what();
        }
        if (!c.bigEndian) {
            checkThat(refusal.find(path) != std::string::npos, "refused, naming the path", __FILE__, __LINE__,
                      std::string(c.name) + ": \"" + refusal + "\"");
            checkThat(readFile(path) == *c.content, "left as it was", __FILE__, __LINE__, c.name);
            continue;
        }
        if (!checkThat(refusal.empty(), "added to", __FILE__, __LINE__, std::string(c.name) + ": " + refusal))
            continue;
        const Bytes before = c.content && !c.content->empty() ? *c.content : pcapHeader(native, false);
        const Bytes after = readFile(path);
        const Bytes packet = capture::udpPacket(Loopback, 40000, Loopback, 50000, datagram);
        if (!checkThat(after.size() == before.size() + 16 + packet.size(), "one record added", __FILE__, __LINE__, c.name))
            continue;
        // The header of a new file is checked on its own above: here the
        // bytes before the record are those that were there.
        if (c.content && !c.content->empty())
            checkThat(Bytes(after.begin(), after.begin() + before.size()) == before, "kept", __FILE__, __LINE__, c.name);
        const std::size_t at = before.size();
        checkThat(get32(after, at, *c.bigEndian) == 1700000000, "seconds", __FILE__, __LINE__, c.name);
        checkThat(get32(after, at + 4, *c.bigEndian) == (c.nano ? 123456000u : 123456u), "fraction", __FILE__, __LINE__,
                  c.name);
        checkThat(get32(after, at + 8, *c.bigEndian) == packet.size(), "length", __FILE__, __LINE__, c.name);
        checkThat(Bytes(after.begin() + at + 16, after.end()) == packet, "packet", __FILE__, __LINE__, c.name);
    }
}

void errorsSaid()
{
    TempFolder folder;
    const std::string missing = folder.file("无此目录/a.pcap");
    const std::string asFolder = folder.file("");
    const std::string good = folder.file("a.pcap");
    const struct {
        const char* name;
        std::function<void()> run;
        std::string said;
    } cases[] = {
        {"a folder that is not there", [&] { PcapWriter w(missing); }, missing},
        {"a folder", [&] { PcapWriter w(asFolder); }, asFolder},
        {"a time before 1970", [&] { PcapWriter(good).add(-1, Loopback, 1, Loopback, 2, Bytes{}); }, "-1"},
        {"a time past 2106", [&] { PcapWriter(good).add(std::int64_t(1) << 32 << 20, Loopback, 1, Loopback, 2, Bytes{}); },
         "since 1970"},
        {"a datagram too large", [&] { PcapWriter(good).add(0, Loopback, 1, Loopback, 2, Bytes(65508)); }, "65508"},
    };
    for (const auto& c : cases) {
        std::string said;
        try {
            c.run();
        } catch (const PcapError& e) {
            said = e.what();
        }
        checkThat(!said.empty() && said.find(c.said) != std::string::npos, "an error that says what", __FILE__, __LINE__,
                  std::string(c.name) + ": \"" + said + "\"");
    }
}

}  // namespace

int main()
{
    return runTests({
        {"packetHeaders", packetHeaders},
        {"handWorkedPacket", handWorkedPacket},
        {"zeroChecksumSentAsAllOnes", zeroChecksumSentAsAllOnes},
        {"addressesParsed", addressesParsed},
        {"newFileHeaderAndRecords", newFileHeaderAndRecords},
        {"addedToOrRefused", addedToOrRefused},
        {"errorsSaid", errorsSaid},
    });
}
