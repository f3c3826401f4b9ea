#pragma once

// How the library's service thread lives with the library itself.
//
// On Windows a process that ends ends every other thread first and only then
// tells the libraries, whose static objects are destroyed after that: the
// service thread is gone by then, perhaps holding a lock. And a library that
// is unloaded while its thread runs would wait for the thread under the
// loader's lock, which the thread needs to end. So there the library keeps
// itself loaded while its service runs, and does nothing at process end.
namespace lifetime {

// The service thread has started / has been joined.
void serviceStarted();
void serviceStopped();
// True once the process is ending and the library's other threads are gone.
bool processEnding();

}  // namespace lifetime
