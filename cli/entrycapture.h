#pragma once
#include "journal.h"
#include "pcapwriter.h"

#include <cstdint>
#include <span>

namespace cli {

// A journal's datagram as it came to the listener: from its sender to the
// address and port it was sent to, at the time it came (listen --pcap,
// events --format pcap). Library texts are no datagrams: left out.
// Throws capture::PcapError.
inline void addToCapture(capture::PcapWriter& pcap, const journal::Entry& e)
{
    if (e.kind != journal::Kind::Datagram)
        return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(e.bytes.data());
    pcap.add(e.timeMs * 1000, capture::parseIpv4(e.peer), static_cast<std::uint16_t>(e.peerPort),
             capture::parseIpv4(e.to), static_cast<std::uint16_t>(e.toPort), std::span(bytes, e.bytes.size()));
}

}  // namespace cli
