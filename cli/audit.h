#pragma once

#include "command.h"

namespace cli {
// audit: prints the actions of the audit trail (the doors opened, and
// refused), oldest first.
void addAudit(CLI::App& app, Run& run);
}
