#include "dooropener.h"

#include "socket.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace bridge {

namespace {

using nlohmann::json;

struct Failure {
    std::string text;
};

std::uint32_t commandAddress(const json& ip)
{
    if (!ip.is_string())
        throw Failure{"\"ip\" is not a text"};
    const std::string text = ip.get<std::string>();
    // The window's rule for a digit-led text; a name is never looked up for
    // a command from the broker.
    if (text.empty() || text[0] < '0' || text[0] > '9' || net::inetAddr(text) == net::AddressNone)
        throw Failure{"\"ip\" '" + text + "' is not an IPv4 address"};
    return net::inetAddr(text);
}

int commandPort(const json& port)
{
    std::string text;
    if (port.is_number_integer())
        text = port.dump();
    else if (port.is_string())
        text = port.get<std::string>();
    else
        throw Failure{"\"port\" is neither a number nor a text"};
    try {
        return door::parsePort(text);  // the window's texts ($FFFE, 0x..., a service name), 1 to 65535 only
    } catch (const door::PortError& e) {
        throw Failure{std::string("\"port\": ") + e.what()};
    }
}

}  // namespace

DoorOpener::DoorOpener(door::AllowList allowed) : allowed_(std::move(allowed)) {}

std::string DoorOpener::handle(const std::string& command)
{
    json result = json::object();
    try {
        const json parsed = json::parse(command, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            throw Failure{"the command is not a JSON object"};
        if (parsed.contains("request"))
            result["request"] = parsed["request"];
        if (allowed_.empty())
            throw Failure{"the door-open command is off"};

        std::optional<std::uint32_t> address;
        std::optional<int> port;
        if (parsed.contains("ip"))
            address = commandAddress(parsed["ip"]);
        if (parsed.contains("port"))
            port = commandPort(parsed["port"]);
        const door::Target target = allowed_.choose(address, port);
        if (!allowed_.allows(target))
            throw Failure{"target " + target.text() + " is not one the bridge may send to"};

        const door::SendResult sent = door::openDoor(udp_, net::dotted(target.address), std::to_string(target.port));
        if (!sent.ok()) {
            udp_.Close();  // the next command tries afresh
            throw Failure{"the send to " + target.text() + " failed: " + net::errorMessage(sent.error)};
        }
        result["sent"] = sent.sent;
    } catch (const Failure& failure) {
        result["error"] = failure.text;
    }
    return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace bridge
