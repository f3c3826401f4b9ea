/*
 * Carries out a door-open command given as JSON text and answers with JSON text. A command passes
 * through parsing, the choice of a target and the check against the allowed list; a Failure thrown
 * at any of these steps becomes the answer's "error" and a refusal in the audit trail. Only a
 * target that passes reaches the audited send, whose outcome fills in the rest of the answer. The
 * socket is kept from one command to the next until a send fails.
 */
#include "dooropener.h"

#include "journal.h"
#include "socket.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace bridge {

namespace {

using nlohmann::json;

// Thrown by the helpers below and caught in handle(), which puts the text in both the answer and
// the audit trail.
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

// Brings each JSON form of a port to text, so that one parser sets the accepted range for numbers
// and texts alike.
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
        // 51271.0 becomes "51271". From 1e15 up the number keeps its JSON form, as a value beyond
        // 64 bits cannot be cast; parsePort() then has the last word.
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

// The target a command names: "target" (an allowed target's name, or
// ADDR:PORT), or "ip" and "port" as AllowList::choose takes them.
door::Target commandTarget(const json& command, const door::AllowList& allowed)
{
    // Without "target", a missing "ip" or "port" goes on as an empty optional, and choose()
    // settles what the command means.
    if (!command.contains("target")) {
        std::optional<std::uint32_t> address;
        std::optional<int> port;
        if (command.contains("ip"))
            address = commandAddress(command["ip"]);
        if (command.contains("port"))
            port = commandPort(command["port"]);
        return allowed.choose(address, port);
    }
    if (command.contains("ip") || command.contains("port"))
        throw Failure{"give \"target\", or \"ip\" and \"port\", not both"};
    const json& target = command["target"];
    if (!target.is_string())
        throw Failure{"\"target\" is not a text"};
    const std::string text = target.get<std::string>();
    // Names come first, so an allowed target whose name looks like ADDR:PORT is found by that
    // name. An address given directly is not checked here: handle() does that.
    if (const std::optional<door::Target> named = allowed.named(text))
        return *named;
    if (const std::optional<door::Target> given = door::parseTarget(text))
        return *given;
    throw Failure{"\"target\" '" + text + "' is neither the name of a target the bridge may send to nor ADDR:PORT"};
}

// Who the command says asks: its "request" field, as given.
std::string requestText(const json& request)
{
    return request.is_string() ? request.get<std::string>() : request.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string answer(const json& result)
{
    // By default dump() throws on bytes that are not UTF-8, which a system's error text may hold;
    // replacing them means an answer still goes out.
    return result.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

DoorOpener::DoorOpener(door::AllowList allowed, journal::Journal& journal, std::string origin)
    : allowed_(std::move(allowed)), audited_(&journal), requester_{"bridge", {}, "sender-given", std::move(origin)}
{
}

std::string DoorOpener::handle(const std::string& command, bool retained)
{
    json result = json::object();
    // A copy for this command, so that one sender's "request" does not carry over to the next
    // command.
    door::Requester requester = requester_;
    std::optional<door::Target> target;
    try {
        // With exceptions off, bad JSON gives a discarded value, which is refused below like any
        // other non-object.
        const json parsed = json::parse(command, nullptr, false);
        const bool object = !parsed.is_discarded() && parsed.is_object();
        // Taken before any check, so that refusals also echo the request and record who asked.
        if (object && parsed.contains("request")) {
            result["request"] = parsed["request"];
            requester.who = requestText(parsed["request"]);
        }
        if (retained)
            throw Failure{"a retained command is not carried out: clear it from the broker"};
        if (!object)
            throw Failure{"the command is not a JSON object"};
        if (allowed_.empty())
            throw Failure{"the door-open command is off"};
        target = commandTarget(parsed, allowed_);
        // Every way of naming a target ends here, including an ADDR:PORT that parsed well but is
        // not on the list.
        if (!allowed_.allows(*target))
            throw Failure{"target " + target->text() + " is not one the bridge may send to"};
    } catch (const Failure& failure) {
        result["error"] = failure.text;
        try {
            // The target is empty in the record when the refusal came before one was settled.
            audited_.refuse(target ? target->text() : std::string(), {}, requester, failure.text);
        } catch (const journal::JournalError& e) {
            result["error"] = failure.text + " (and the journal cannot record the refusal: " + e.what() + ")";
        }
        return answer(result);
    }

    try {
        // From here on a JournalError means the command could not be recorded, and is answered as
        // not sent; trouble recording the result comes back in outcome.unrecorded instead, beside
        // "sent".
        const door::AuditedDoor::Outcome outcome = audited_.open(udp_, net::dotted(target->address), target->port,
                                                                 allowed_.nameOf(*target), requester);
        if (!outcome.send.ok()) {
            udp_.Close();  // the next command tries afresh
            result["error"] = "the send to " + target->text() + " failed: " + net::errorMessage(outcome.send.error);
        } else {
            result["sent"] = outcome.send.sent;
        }
        if (!outcome.unrecorded.empty())
            result["warning"] = "sent, but the journal cannot record the result: " + outcome.unrecorded;
    } catch (const journal::JournalError& e) {
        result["error"] = std::string("not sent: the journal cannot record the door-open: ") + e.what();
    }
    return answer(result);
}

// With max 200 and a two-byte character at offsets 199 and 200 of a 201-byte text, the cut moves
// back from 200 to 199, and the excerpt ends in "... (201 bytes)". The suffix comes on top of max.
std::string logExcerpt(const std::string& text, std::size_t max)
{
    std::size_t cut = std::min(text.size(), max);
    // Back to the first byte of a character: never half of one in the log.
    while (cut < text.size() && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string shown = text.substr(0, cut);
    // Where char is signed, UTF-8 bytes from 0x80 up are negative; without the cast they would
    // count as below 0x20 and be blanked.
    for (char& c : shown)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    if (cut < text.size())
        shown += "... (" + std::to_string(text.size()) + " bytes)";
    return shown;
}

}  // namespace bridge
