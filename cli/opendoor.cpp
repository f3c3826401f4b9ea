#include "opendoor.h"

#include "console.h"
#include "cp936.h"
#include "doorservice.h"
#include "inttext.h"
#include "socket.h"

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

int openDoor(const Options& o)
{
    // The texts as the window's edits hold them: GBK.
    const std::string host = cp936::fromUtf8(o.ip);
    const std::string port = cp936::fromUtf8(o.port);
    // The port text first, so that a bad one is a usage error before
    // anything is sent (the window's click raises it after the lookup).
    try {
        ResolvePort(port);
    } catch (const EConvertError& e) {
        throw UsageError(cp936::toUtf8(e.message()));
    }

    TUdpSocket udp;
    const door::SendResult result = door::openDoor(udp, host, port);
    printLine(std::to_string(result.sent));
    if (result.sent >= 0)
        return ExitSuccess;
    std::string message = stepText(result.failedStep, o) + " failed";
    if (result.error != 0)
        message += std::string(": ") + net::errorText(result.error) + " (" + std::to_string(result.error) + ")";
    return fail(message);
}

}  // namespace

void addOpenDoor(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "open-door", "Sends the 36-byte door-open datagram, as the window's button does, and prints what the "
                     "send returned (36, or -1 and the reason on stderr).");
    sub->add_option("--ip", o->ip, "The controller's IPv4 address or host name")->capture_default_str();
    sub->add_option("--port", o->port,
                    "The controller's UDP port: a number (also $FFFE, 0xfffe) or a service name")
        ->capture_default_str();
    sub->callback([o, &run] { run = [o] { return openDoor(*o); }; });
}

}  // namespace cli
