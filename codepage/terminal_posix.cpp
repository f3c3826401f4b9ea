/*
 * Claims no stream as a console, so callers write the bytes themselves.
 */
#include "terminal.h"

namespace terminal {

bool writeConsole(std::FILE*, std::string_view) { return false; }

void useBinaryOutput() {}

}  // namespace terminal
