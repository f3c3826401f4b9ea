#pragma once

#include "command.h"

namespace cli {
// events: prints what the journal holds, oldest first.
void addEvents(CLI::App& app, Run& run);
}
