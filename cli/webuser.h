#pragma once

#include "command.h"

namespace cli {

// web user add NAME [--role admin|viewer] | passwd NAME | role NAME ROLE |
//          remove NAME | list, each with [--users FILE]
// The web face's users in their file (web/users.h): a password read twice
// without echo at a terminal, or as one line of standard input.
void addWebUser(CLI::App& web, Run& run);

}  // namespace cli
