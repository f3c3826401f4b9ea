#include "opendoor.h"

#include "console.h"
#include "auditeddoor.h"
#include "journal.h"
#include "frame.h"
#include "options.h"
#include "pcapwriter.h"
#include "socket.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace cli {

namespace {

struct Options {
    std::string ip = "192.168.0.111";
    std::string port = "65534";
    std::string journal;
    bool noJournal = false;
    std::optional<std::string> pcap;
};

// An IPv4 address or a host name: IPv6 is not spoken here.
CLI::Validator hostValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            if (text.empty())
                return "an empty address: give the controller's IPv4 address or host name";
            const auto colons = std::count(text.begin(), text.end(), ':');
            if (colons > 1 || text.starts_with('['))
                return "'" + text + "' is an IPv6 address: only IPv4 is supported";
            if (colons == 1)
                return "'" + text + "' is not an address or a host name: give the port with --port";
            return {};
        },
        "");
}

// The datagram just sent, from the socket's own address and port to the
// target, at the present time. Throws capture::PcapError.
void addSent(capture::PcapWriter& pcap, const TUdpSocket& udp)
{
    net::Endpoint local;
    if (!udp.LocalEndpoint(local))
        local = {};
    const net::Endpoint remote = udp.RemoteEndpoint();
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    pcap.add(std::chrono::system_clock::now(), capture::parseIpv4(net::dotted(local.address)),
             static_cast<std::uint16_t>(net::fromNetworkPort(local.port)), capture::parseIpv4(net::dotted(remote.address)),
             static_cast<std::uint16_t>(net::fromNetworkPort(remote.port)), frame);
    pcap.flush();
}

// The door-open is recorded in the journal's audit trail before it is sent:
// who asks is the account that runs this program, which is advisory (anyone
// on the network can send the same 36 bytes without it).
int openDoor(const Options& o)
{
    // The port is checked already; its number is sent, so that no other
    // rule can change it.
    const int port = door::parsePort(o.port);
    const door::Requester requester{"open-door", net::userName(), "local-user", net::hostName()};
    try {
        std::unique_ptr<journal::Journal> journal;
        if (!o.noJournal)
            journal = std::make_unique<journal::Journal>(o.journal.empty() ? journal::Journal::defaultPath() : o.journal);
        // A capture that cannot be added to is found before the send.
        std::optional<capture::PcapWriter> pcap;
        if (o.pcap)
            pcap.emplace(*o.pcap);
        door::AuditedDoor audited(journal.get());
        TUdpSocket udp;
        const door::AuditedDoor::Outcome outcome = audited.open(udp, o.ip, port, {}, requester);
        printLine(std::to_string(outcome.send.sent));
        if (!outcome.unrecorded.empty())
            printError("the door-open was sent, but its result could not be recorded: " + outcome.unrecorded);
        try {
            if (pcap && outcome.send.ok())
                addSent(*pcap, udp);
        } catch (const capture::PcapError& e) {
            printError(std::string("the door-open was sent, but it could not be added to the capture: ") + e.what());
        }
        if (outcome.send.ok())
            return ExitSuccess;
        return fail(door::failureText(outcome.send, o.ip, o.port));
    } catch (const journal::JournalError& e) {
        return fail(std::string("not sent: the journal cannot record the door-open: ") + e.what());
    } catch (const capture::PcapError& e) {
        return fail(std::string("not sent: ") + e.what());
    }
}

}  // namespace

void addOpenDoor(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "open-door", "Sends the 36-byte door-open datagram, as the window's button does, and prints what the "
                     "send returned (36, or -1 and the reason on stderr). Records it first in the journal's audit trail "
                     "(qm-tav-r8 audit lists it): a door-open the journal cannot record is not sent.");
    sub->add_option("--ip", o->ip, "The controller's IPv4 address or host name (default 192.168.0.111)")
        ->check(hostValidator())
        ->option_text("ADDR");
    sub->add_option("--port", o->port,
                    "The controller's UDP port (default 65534): a number (also $FFFE, 0xfffe) or a service name")
        ->check(portValidator())
        ->option_text("PORT");
    sub->add_option("--pcap", o->pcap,
                    "Adds the datagram, once sent, to the capture FILE (made if there is none), for Wireshark")
        ->check(nonEmptyValidator("file name"))
        ->option_text("FILE");
    const auto checkJournal =
        addJournalChoice(*sub, o->journal, o->noJournal, "Records the door-open in no journal's audit trail");
    sub->callback([o, &run, checkJournal] {
        checkJournal();
        run = [o] { return openDoor(*o); };
    });
}

}  // namespace cli
