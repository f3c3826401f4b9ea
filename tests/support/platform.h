#pragma once

// What some tests need of the system beyond the socket layer, one
// implementation per system (platform_posix.cpp, platform_windows.cpp), so
// that the tests themselves stay the same everywhere.

#include "socket.h"

#include <cstdint>
#include <functional>

namespace testplatform {

enum class SocketOption { Broadcast, ReuseAddress, ReusePort };
// The option's value on h; 0 for an option the system does not have
// (SO_REUSEPORT on Windows), -1 when it cannot be read.
int socketOption(net::Handle h, SocketOption option);

// Runs f while this process can open no further socket; false, without
// running it, where the system has no such limit to set (Windows).
bool withNoSocketLeft(const std::function<void()>& f);

// Asks a process to stop as Ctrl+C (interrupt) or the system's stop request
// (terminate) would; false where the system has no such request for it.
enum class StopRequest { Interrupt, Terminate };
bool requestStop(std::int64_t pid, StopRequest request);

// Whether the program runs under Wine, which does not reproduce every
// behaviour of Windows' sockets.
bool underWine();

// An entry of the already loaded controller library, by name; null if none.
void* loadedLibraryEntry(const char* name);

// The bytes of datagrams, the system's bookkeeping included, that h's
// receive queue really holds. Linux and Windows report the queue itself;
// Wine reports the size the program asked for, while the Linux socket
// under it holds at most twice receiveQueueCeiling().
int receiveQueueBytes(net::Handle h);

// Linux's ceiling for the receive queue a process without CAP_NET_ADMIN
// asks for, net.core.rmem_max (under Wine, the Linux one below); -1 where
// the system has none (Windows).
long receiveQueueCeiling();

// How many times the thread with this id (currentThreadId()) has gone to
// sleep and been woken so far (its voluntary context switches), and the
// processor time it has taken, in milliseconds (to the system's tick);
// -1 where the system does not say (Windows).
std::int64_t currentThreadId();
long threadWakeups(std::int64_t threadId);
long threadCpuMs(std::int64_t threadId);

// Makes a POSIX time-zone rule ("CST-8", "EST5EDT") this process's local
// time, as the TZ variable does for a program started with it.
void setTimeZone(const char* rule);

}  // namespace testplatform
