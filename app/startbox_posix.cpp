/*
 * Shows no box: the caller has already written to standard error.
 */
#include "startbox.h"

void ShowStartFailureWithoutToolkit(const std::string&) {}
bool DisplayFromEnvironment() { return true; }
