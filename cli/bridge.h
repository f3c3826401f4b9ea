#pragma once

#include "command.h"

namespace cli {
// bridge: the controllers' reports to an MQTT broker, at least once, and the
// door-open command from it.
void addBridge(CLI::App& app, Run& run);
}
