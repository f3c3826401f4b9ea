/*
 * Turns controller texts into targets, decides which may be reached, and sends the door-open
 * frame. Allowed targets are parsed and collected in an AllowList; choose() then completes a
 * command's address and port, and allows() tells whether the result is in the list. openDoor()
 * builds the frame, points the client at host and port and sends, and failureText() words a failed
 * result. openDoor() does not consult the list, so the caller has to check first.
 */
#include "doorservice.h"

#include "frame.h"
#include "inttext.h"
#include "socket.h"

#include <algorithm>
#include <charconv>

namespace door {

std::string Target::text() const
{
    return net::dotted(address) + ":" + std::to_string(port);
}

std::optional<Target> parseTarget(const std::string& text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    Target target;
    const char* first = text.data() + colon + 1;
    const char* last = text.data() + text.size();
    // from_chars takes no leading blank or plus sign, and end != last refuses leftovers, as in
    // 80x. A number too large for int comes back as an error, a negative one fails the range test.
    const auto [end, error] = std::from_chars(first, last, target.port);
    if (first == last || error != std::errc() || end != last || target.port < 1 || target.port > 65535)
        return std::nullopt;
    if (!net::parseDotted(text.substr(0, colon), target.address) || target.address == 0)
        return std::nullopt;
    return target;
}

std::string NamedTarget::text() const
{
    return name.empty() ? target.text() : name + "=" + target.text();
}

bool isTargetName(std::string_view text)
{
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    };
    return !text.empty() && text.size() <= 32 && std::all_of(text.begin(), text.end(), allowed);
}

std::optional<NamedTarget> parseNamedTarget(const std::string& text)
{
    NamedTarget named;
    std::string rest = text;
    if (const auto equals = text.find('='); equals != std::string::npos) {
        named.name = text.substr(0, equals);
        rest = text.substr(equals + 1);
        if (!isTargetName(named.name))
            return std::nullopt;
    }
    const std::optional<Target> target = parseTarget(rest);
    if (!target)
        return std::nullopt;
    named.target = *target;
    return named;
}

NamedTarget parseAllowedTarget(const std::string& text)
{
    const std::optional<NamedTarget> named = parseNamedTarget(text);
    if (!named)
        throw AllowError("'" + text + "': give a controller as [NAME=]ADDR:PORT: a name of letters, digits, _ and - "
                         "(at most 32), a dotted IPv4 address and a port from 1 to 65535");
    return *named;
}

void AllowList::add(const NamedTarget& named)
{
    for (const NamedTarget& known : targets_) {
        if (known.target == named.target) {
            if (known.name != named.name)
                throw AllowError("target " + named.target.text() + " is given twice with different names: '" +
                                 known.text() + "' and '" + named.text() + "'");
            return;
        }
        if (!named.name.empty() && known.name == named.name)
            throw AllowError("the name '" + named.name + "' is given to two targets: " + known.target.text() + " and " +
                             named.target.text());
    }
    targets_.push_back(named);
}

Target AllowList::choose(std::optional<std::uint32_t> address, std::optional<int> port) const
{
    Target target = targets_.front().target;
    if (address) {
        target.address = *address;
        const auto same = std::find_if(targets_.begin(), targets_.end(),
                                       [&](const NamedTarget& t) { return t.target.address == *address; });
        target.port = same != targets_.end() ? same->target.port : 0;
    }
    if (port)
        target.port = *port;
    return target;
}

bool AllowList::allows(const Target& target) const
{
    return std::any_of(targets_.begin(), targets_.end(), [&](const NamedTarget& t) { return t.target == target; });
}

std::optional<Target> AllowList::named(std::string_view name) const
{
    for (const NamedTarget& t : targets_)
        if (!t.name.empty() && t.name == name)
            return t.target;
    return std::nullopt;
}

std::string AllowList::nameOf(const Target& target) const
{
    for (const NamedTarget& t : targets_)
        if (t.target == target)
            return t.name;
    return {};
}

int parsePort(const std::string& text)
{
    if (text.empty())
        throw PortError("an empty port: give a number from 1 to 65535 or a service name");
    std::uint16_t service = 0;
    // Service names are tried before numbers, as in ResolvePort(). A service with port 0 falls
    // through to the number rules.
    if (net::lookupService(text, service) && service != 0)
        return service;
    std::int32_t port = 0;
    try {
        port = StrToInt(text);
    } catch (const EConvertError&) {
        throw PortError("'" + text + "' is not a port: a number from 1 to 65535 ($FFFE and 0xfffe too) or a "
                        "service name");
    }
    // Large hex wraps to a negative in StrToInt(), $FFFFFFFF being -1, so the lower bound is
    // needed too. 65536 is refused here, where ResolvePort() would mask it to 0.
    if (port < 1 || port > 65535)
        throw PortError("port " + text + " is not one of 1 to 65535");
    return port;
}

bool SendResult::ok() const
{
    // A short count is a failure as well; failedStep is None then, and failureText() words it as a
    // failed send.
    return sent == OpenDoorFrameSize;
}

SendResult openDoor(TUdpSocket& client, const std::string& host, const std::string& port)
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    // Both texts are set before activation: a changed one closes the client, so SetActive() opens
    // and resolves anew, while unchanged ones keep the open socket in use.
    client.SetRemoteHost(host);
    client.SetRemotePort(port);
    client.SetActive(true);
    SendResult result;
    result.sent = client.SendBytes(frame.data(), OpenDoorFrameSize, 0);
    if (result.sent < 0) {
        result.failedStep = client.FailedStep();
        result.error = client.FailedError();
    }
    return result;
}

std::string failureText(const SendResult& result, const std::string& host, const std::string& port)
{
    std::string text;
    switch (result.failedStep) {
    case TUdpSocket::Step::Creating:
        text = "creating the socket";
        break;
    case TUdpSocket::Step::Resolving:
        text = "resolving the address " + host;
        break;
    case TUdpSocket::Step::Connecting:
        text = "connecting to " + host + " port " + port;
        break;
    case TUdpSocket::Step::Sending:
    case TUdpSocket::Step::None:
        text = "sending to " + host + " port " + port;
        break;
    }
    text += " failed";
    if (result.error != 0)
        text += ": " + net::errorMessage(result.error);
    return text;
}

}  // namespace door
