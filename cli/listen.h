#pragma once

#include "command.h"

namespace cli {
// listen: prints every report that arrives on the report port, one line
// each, and keeps every datagram in the journal.
void addListen(CLI::App& app, Run& run);
}
