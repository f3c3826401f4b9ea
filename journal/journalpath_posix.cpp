/*
 * Asks access(), which judges by the real user id, not the effective one.
 */
#include "journal.h"
#include "maywrite.h"

#include <unistd.h>

namespace journal {

bool mayWrite(const std::string& path)
{
    return access(path.c_str(), W_OK) == 0;
}

}  // namespace journal
