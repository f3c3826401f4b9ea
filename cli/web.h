#pragma once

#include "command.h"

namespace cli {

// web user ...: the web face's users (webuser.h).
void addWeb(CLI::App& app, Run& run);

}  // namespace cli
