#pragma once

#include "command.h"

namespace cli {
// open-door: the window's door-open button from the command line.
void addOpenDoor(CLI::App& app, Run& run);
}
