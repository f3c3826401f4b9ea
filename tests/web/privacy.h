#pragma once

#include <string>

// Who may reach a file or a folder, read back from the system, one
// implementation per system (privacy_posix.cpp, privacy_windows.cpp).
namespace privacy {

// Empty where only the user who runs the test may reach path (POSIX: owned
// by that user, mode 0600 for a file, 0700 for a folder; Windows: a
// protected access list that names that user and the Administrators and no
// one else, allowing both everything); else what is found instead.
std::string ownerOnlyProblem(const std::string& path, bool folder);

// Whether the file system here keeps what ownerOnlyProblem reads: not under
// Wine, which keeps no access list of a file (it shows one made from the
// Unix mode).
bool fileSystemKeepsAccess();

// Empty where the security the program builds for a new file and a new
// folder lets only the user in (Windows: the descriptor it creates them
// with, checked as ownerOnlyProblem checks a file's; POSIX gives modes,
// which ownerOnlyProblem reads).
std::string builtSecurityProblem();

// New files and folders as open to others as a program may ask for them
// (POSIX: umask 0), so that a mode seen is the one the program gave; the
// old setting comes back with restore().
void openNewFiles();
void restore();

}  // namespace privacy
