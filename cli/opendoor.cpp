#include "opendoor.h"

#include "console.h"
#include "cp936.h"
#include "doorservice.h"
#include "options.h"
#include "socket.h"

#include <algorithm>
#include <memory>
#include <string>

namespace cli {

namespace {

struct Options {
    std::string ip = "192.168.0.111";
    std::string port = "65534";
};

// "resolving the address 1.2.3.256", "connecting to 0.0.0.0 port 5", ...
std::string stepText(TUdpSocket::Step step, const Options& o)
{
    switch (step) {
    case TUdpSocket::Step::Creating:
        return "creating the socket";
    case TUdpSocket::Step::Resolving:
        return "resolving the address " + o.ip;
    case TUdpSocket::Step::Connecting:
        return "connecting to " + o.ip + " port " + o.port;
    case TUdpSocket::Step::Sending:
    case TUdpSocket::Step::None:
        break;
    }
    return "sending to " + o.ip + " port " + o.port;
}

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

int openDoor(const Options& o)
{
    // The host text as the window's edit holds it: GBK. The port is checked
    // already; its number is sent, so that no other rule can change it.
    const std::string host = cp936::fromUtf8(o.ip);
    const std::string port = std::to_string(door::parsePort(o.port));

    TUdpSocket udp;
    const door::SendResult result = door::openDoor(udp, host, port);
    printLine(std::to_string(result.sent));
    if (result.sent >= 0)
        return ExitSuccess;
    std::string message = stepText(result.failedStep, o) + " failed";
    if (result.error != 0)
        message += ": " + net::errorMessage(result.error);
    return fail(message);
}

}  // namespace

void addOpenDoor(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "open-door", "Sends the 36-byte door-open datagram, as the window's button does, and prints what the "
                     "send returned (36, or -1 and the reason on stderr).");
    sub->add_option("--ip", o->ip, "The controller's IPv4 address or host name (default 192.168.0.111)")
        ->check(hostValidator())
        ->option_text("ADDR");
    sub->add_option("--port", o->port,
                    "The controller's UDP port (default 65534): a number (also $FFFE, 0xfffe) or a service name")
        ->check(portValidator())
        ->option_text("PORT");
    sub->callback([o, &run] { run = [o] { return openDoor(*o); }; });
}

}  // namespace cli
