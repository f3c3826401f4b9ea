#include "dooropener.h"

#include "socket.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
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
    if (port.is_number_integer()) {
        text = port.dump();
    } else if (port.is_number_float()) {
        // 51271.0 is the number 51271, as JSON writers that know only
        // doubles put it; a fraction is no port.
        const double value = port.get<double>();
        if (std::trunc(value) != value)
            throw Failure{"\"port\" " + port.dump() + " is not a whole number"};
        text = std::abs(value) < 1e15 ? std::to_string(static_cast<std::int64_t>(value)) : port.dump();
    } else if (port.is_string())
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

std::string DoorOpener::handle(const std::string& command, bool retained)
{
    json result = json::object();
    try {
        const json parsed = json::parse(command, nullptr, false);
        const bool object = !parsed.is_discarded() && parsed.is_object();
        if (object && parsed.contains("request"))
            result["request"] = parsed["request"];
        if (retained)
            throw Failure{"a retained command is not carried out: clear it from the broker"};
        if (!object)
            throw Failure{"the command is not a JSON object"};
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

std::string logExcerpt(const std::string& text, std::size_t max)
{
    std::size_t cut = std::min(text.size(), max);
    // Back to the first byte of a character: never half of one in the log.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string shown = text.substr(0, cut);
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (cut < text.size())
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

}  // namespace bridge
