// controller-sim: plays a qm-tav-r8 door controller on the network. See
// --help for what it does.

#include "cp936.h"
#include "simulator.h"
#include "stopsignal.h"
#include "wallclock.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// "2025-05-01 12:00:00", local time.
std::string localNow() { return wallclock::localTimeText(wallclock::nowMs(), false); }

std::string clockText() { return wallclock::localTimeText(wallclock::nowMs()); }

// Expects the port in network byte order, as every endpoint here carries it, and converts it only
// for display.
std::string endpointText(net::Endpoint e)
{
    return net::dotted(e.address) + ":" + std::to_string(net::fromNetworkPort(e.port));
}

std::string lastFailure()
{
    return net::errorMessage(net::lastError());
}

// Sends one datagram and says how it went, for the line printed about it.
std::string sendReport(net::Handle h, const std::string& data, net::Endpoint to)
{
    // A failed send becomes part of the printed text and is not passed on as an error, so a report
    // that cannot go out never ends the simulator.
    const int sent = net::sendTo(h, data.data(), static_cast<int>(data.size()), to);
    if (sent < 0)
        return "not sent to " + endpointText(to) + ": " + lastFailure();
    return "sent to " + endpointText(to) + " (" + std::to_string(sent) + " bytes)";
}

void say(const std::string& line)
{
    // Flushed line by line for whoever reads the output as it comes (line
    // buffering is not to be had on every system).
    std::printf("%s  %s\n", clockText().c_str(), line.c_str());
    std::fflush(stdout);
}

// The report goes to the sender's address but to the report port, not to the port the datagram
// came from. It is sent while the line is being put together, so the line printed afterwards
// already tells how the send went.
void answer(net::Handle h, const sim::Options& o, std::span<const std::uint8_t> datagram,
            net::Endpoint from)
{
    std::string line = endpointText(from) + "  " + sim::DescribeDatagram(datagram);
    if (sim::IsOpenDoorFrame(datagram))
        line += ", report " + sendReport(h, sim::DoorOpenedReport(localNow()),
                                         {from.address, net::toNetworkPort(o.reportPort)});
    say(line);
}

// Returns the exit status: 1 when the socket cannot be opened or waiting fails, 0 after a stop
// request.
int run(const sim::Options& o, const net::StopSignal& stop)
{
    const net::Socket socket = net::openBound(o.listen);
    if (!socket.valid()) {
        std::fprintf(stderr, "controller-sim: cannot listen on %s: %s\n",
                     endpointText(o.listen).c_str(), lastFailure().c_str());
        return 1;
    }
    const net::Handle h = socket.get();
    // With port 0 the system picks the port, so the socket is asked which one it got before the
    // line is printed.
    net::Endpoint local = o.listen;
    net::localEndpoint(h, local);
    say("listening on " + endpointText(local) + ", reports go to port "
        + std::to_string(o.reportPort));

    const net::Endpoint reportTo{o.reportTo, net::toNetworkPort(o.reportPort)};
    if (o.report)
        say("plain report " + sendReport(h, *o.report, reportTo));

    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::seconds(o.statusSeconds);
    // The first status is due one whole period after the start, not at once.
    auto nextStatus = Clock::now() + period;
    // Larger than the biggest UDP payload, so no datagram is cut short.
    std::vector<std::uint8_t> buffer(65536);
    std::vector<bool> ready;
    const net::Handle sockets[] = {h};
    while (!stop.requested()) {
        int timeout = -1;
        if (o.statusSeconds > 0) {
            // Rounded up: with 0.4 ms left the wait is 1 ms, where 0 would make the loop spin
            // until the deadline. A deadline that has already passed gives a negative rest, which
            // max turns into 0, so that it cannot be mistaken for the -1 above.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextStatus - Clock::now());
            timeout = static_cast<int>(std::max<long long>(0, left.count()));
        }
        const int n = net::waitReadable(sockets, stop.handle(), timeout, ready);
        // Looked at before n, so a wait ended by the stop request is taken neither for a failure
        // nor for a datagram.
        if (stop.requested())
            break;
        if (n < 0) {
            std::fprintf(stderr, "controller-sim: waiting failed: %s\n", lastFailure().c_str());
            return 1;
        }
        if (n > 0) {
            net::Endpoint from;
            const long size = net::receiveFrom(h, buffer.data(), buffer.size(), from);
            // An empty datagram (size 0) is still described and printed; a failed receive is
            // skipped and the loop goes on.
            if (size >= 0)
                answer(h, o, {buffer.data(), static_cast<std::size_t>(size)}, from);
        }
        // Tested after every wake-up and not only after a timeout, so steady traffic cannot hold
        // the status back. The next one counts from now: with a period of 10 s, one sent at 10.3 s
        // is followed by one due at 20.3 s, and missed periods are not made up.
        if (o.statusSeconds > 0 && Clock::now() >= nextStatus) {
            say("status " + sendReport(h, sim::StatusDatagram(localNow()), reportTo));
            nextStatus = Clock::now() + period;
        }
    }
    say("stopped");
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    const std::vector<std::string> arguments = cp936::utf8Arguments(argc, argv);
    // These are views into arguments, which therefore has to stay alive while they are parsed.
    const std::vector<std::string_view> args(arguments.begin(), arguments.end());
    const sim::ParsedOptions parsed = sim::ParseOptions(args);
    // Errors come before help: "--help --bad" ends with status 2 and prints no usage text.
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "controller-sim: %s\nTry 'controller-sim --help'.\n",
                     parsed.error.c_str());
        return 2;
    }
    if (parsed.options.help) {
        std::fputs(sim::UsageText().c_str(), stdout);
        return 0;
    }

    const net::StopSignal stop;
    return run(parsed.options, stop);
}
