#pragma once

#include "doorservice.h"

#include <optional>
#include <string>
#include <string_view>

// The door a door-open request's body names: {"target": a target's name or
// "ADDR:PORT"}, the port by the command line's rules (decimal, or $hex), and
// only a target the server may send to.
namespace web {

struct DoorChoice {
    std::optional<door::Target> target;  // set only for an allowed target
    std::string given;                   // as the audit trail shows it: ADDR:PORT once read, else as sent
    std::string error;                   // why not, when target is not set
};

DoorChoice chooseDoor(std::string_view body, const door::AllowList& doors);

}  // namespace web
