/*
 * Reads the target text out of a JSON body and looks it up first as a name in the allow list, then
 * as ADDR:PORT, which allows() must pass before it becomes the target.
 */
#include "doorrequest.h"

#include "socket.h"

#include <nlohmann/json.hpp>

namespace web {

DoorChoice chooseDoor(std::string_view body, const door::AllowList& doors)
{
    DoorChoice choice;
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value
    // for the next check.
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("target") || !parsed["target"].is_string()) {
        choice.error = "give {\"target\": a target's name or ADDR:PORT}";
        return choice;
    }
    choice.given = parsed["target"].get<std::string>();
    if (const std::optional<door::Target> named = doors.named(choice.given)) {
        choice.target = named;
        return choice;
    }
    const std::size_t colon = choice.given.rfind(':');
    door::Target target;
    if (colon == std::string::npos || !net::parseDotted(choice.given.substr(0, colon), target.address)) {
        choice.error = "'" + choice.given + "' is neither a target's name nor ADDR:PORT";
        return choice;
    }
    try {
        target.port = door::parsePort(choice.given.substr(colon + 1));
    } catch (const door::PortError& e) {
        choice.error = e.what();
        return choice;
    }
    // Set before the allow check, so a refused address is also reported in its parsed form.
    choice.given = target.text();
    if (!doors.allows(target)) {
        choice.error = "target " + choice.given + " is not one this server may send to";
        return choice;
    }
    choice.target = target;
    return choice;
}

}  // namespace web
