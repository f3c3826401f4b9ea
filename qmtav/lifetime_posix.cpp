// On Linux the static objects of a library are destroyed at exit() while its
// threads still run, so the service is stopped as usual: nothing to do here.
#include "lifetime.h"

namespace lifetime {

void serviceStarted() {}
void serviceStopped() {}
bool processEnding() { return false; }

}  // namespace lifetime
