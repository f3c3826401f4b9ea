#pragma once

#include <string>

namespace cli {

// "qm-tav-r8 1.0 (commit 0123456789ab)": the version and the Git commit the
// program was built from.
std::string versionText();

}  // namespace cli
