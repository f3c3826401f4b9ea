#pragma once

#include "socket.h"

#include <atomic>

namespace net {

// The console's requests to stop a program that waits on sockets: Ctrl+C and
// SIGTERM (Windows: Ctrl+C, Ctrl+Break and the closing of the console). Each
// sets requested() and makes handle() readable, so that a waitReadable()
// given handle() as its wake-up ends at once. One at a time; it installs the
// handlers when made and takes them away when it goes.
//
// On Windows the system ends the process once the handler for the closing
// of the console returns; the handler waits (at most a few seconds) until
// this object goes, so that a program can finish what it was writing.
class StopSignal {
public:
    // consoleEvents false: only request() stops it, for a program that the
    // system stops otherwise (a Windows service, which the log-off of any
    // user would stop through the console's events).
    explicit StopSignal(bool consoleEvents = true);
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    bool requested() const { return requested_.load(std::memory_order_acquire); }
    // The same stop, asked for by the program itself (from any thread).
    void request();
    Handle handle() const { return wake_.handle(); }

private:
    WakeUp wake_;
    std::atomic<bool> requested_{false};
    const bool consoleEvents_;
};

}  // namespace net
