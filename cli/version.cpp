/*
 * Puts the program's name, version and commit into one line.
 */
#include "version.h"

#include "commit.inc"

namespace cli {

std::string versionText()
{
    return std::string("qm-tav-r8 ") + QMTAV_VERSION + " (commit " + QMTAV_COMMIT + ")";
}

}  // namespace cli
