// Writes datagrams to a pcap capture with capture::PcapWriter, for the
// dissector's test (test_dissector.py):
//   write_pcap FILE      one datagram a line on stdin:
//                        SRC_ADDR SRC_PORT DST_ADDR DST_PORT HEX
//                        (HEX may be "-" for an empty datagram)
//   write_pcap --door-open   prints the door-open datagram as hex
// The datagrams are a millisecond apart from 2024-01-01 00:00 UTC.

#include "frame.h"
#include "pcapwriter.h"

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> fromHex(const std::string& hex)
{
    std::vector<std::uint8_t> bytes;
    if (hex == "-")
        return bytes;
    if (hex.size() % 2 != 0)
        throw std::runtime_error("odd hex: " + hex);
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: write_pcap FILE < datagrams | write_pcap --door-open\n");
        return 2;
    }
    if (std::string(argv[1]) == "--door-open") {
        OpenDoorFrame frame;
        BuildOpenDoorFrame(frame);
        for (std::uint8_t b : frame)
            std::printf("%02x", b);
        std::printf("\n");
        return 0;
    }
    try {
        capture::PcapWriter writer(argv[1]);
        std::int64_t timeUs = 1704067200000000;
        std::string line;
        while (std::getline(std::cin, line)) {
            std::istringstream fields(line);
            std::string src, dst, hex;
            unsigned srcPort = 0, dstPort = 0;
            if (!(fields >> src >> srcPort >> dst >> dstPort >> hex) || srcPort > 65535 || dstPort > 65535)
                throw std::runtime_error("not SRC_ADDR SRC_PORT DST_ADDR DST_PORT HEX: " + line);
            writer.add(timeUs, capture::parseIpv4(src), static_cast<std::uint16_t>(srcPort), capture::parseIpv4(dst),
                       static_cast<std::uint16_t>(dstPort), fromHex(hex));
            timeUs += 1000;
        }
        writer.flush();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "write_pcap: %s\n", e.what());
        return 1;
    }
    return 0;
}
