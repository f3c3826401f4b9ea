#pragma once

#include <string>

namespace bridge {

// Checks that path names a file of certificate authorities the TLS library
// can take: readable, and holding at least one PEM certificate that parses.
// Throws SettingsError naming the file and why, in the system's words where
// the system said it.
void checkCaFile(const std::string& path);

}  // namespace bridge
