#pragma once

#include "command.h"

namespace cli {

// agent run [--add-permission ADDR]... [--seconds S] [--journal PATH]
// agent call CODE [TEXT]
// The controller library, loaded when one of these runs (and only then):
// its service driven for a while, or any one command of it sent, with
// every text it returns or pushes printed as a line with its local time.
void addAgent(CLI::App& app, Run& run);

}  // namespace cli
