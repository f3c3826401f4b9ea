#pragma once
#include "command.h"

namespace cli {
// journal info | prune | backup | vacuum: what the journal holds, deleting
// old rows, a consistent copy, giving space back.
void addJournal(CLI::App& app, Run& run);
}
