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
    const auto [end, error] = std::from_chars(first, last, target.port);
    if (first == last || error != std::errc() || end != last || target.port < 1 || target.port > 65535)
        return std::nullopt;
    if (!net::parseDotted(text.substr(0, colon), target.address) || target.address == 0)
        return std::nullopt;
    return target;
}

void AllowList::add(const Target& target)
{
    if (!allows(target))
        targets_.push_back(target);
}

Target AllowList::choose(std::optional<std::uint32_t> address, std::optional<int> port) const
{
    Target target = targets_.front();
    if (address) {
        target.address = *address;
        const auto same = std::find_if(targets_.begin(), targets_.end(),
                                       [&](const Target& t) { return t.address == *address; });
        target.port = same != targets_.end() ? same->port : 0;
    }
    if (port)
        target.port = *port;
    return target;
}

bool AllowList::allows(const Target& target) const
{
    return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

int parsePort(const std::string& text)
{
    if (text.empty())
        throw PortError("an empty port: give a number from 1 to 65535 or a service name");
    std::uint16_t service = 0;
    if (net::lookupService(text, service) && service != 0)
        return service;
    std::int32_t port = 0;
    try {
        port = StrToInt(text);
    } catch (const EConvertError&) {
        throw PortError("'" + text + "' is not a port: a number from 1 to 65535 ($FFFE and 0xfffe too) or a "
                        "service name");
    }
    if (port < 1 || port > 65535)
        throw PortError("port " + text + " is not one of 1 to 65535");
    return port;
}

bool SendResult::ok() const
{
    return sent == OpenDoorFrameSize;
}

SendResult openDoor(TUdpSocket& client, const std::string& host, const std::string& port)
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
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

}  // namespace door
