#pragma once

#include "qmtav.h"

#include <cstdint>
#include <functional>
#include <string>

// The callback the program registers with the controller library. It copies
// each text and queues it for the operation log; it never waits for the UI
// thread and never lets an error unwind into the library. Texts that arrive
// while no log is attached are dropped.
extern "C" std::int32_t QMTAV_CALL AgentCallback(std::int32_t value, const char* text) noexcept;

// Attached by the window on the UI thread: append writes one log line (run
// on the UI thread only), wake asks the UI thread to call FlushAgentLog()
// soon and must not block.
void AttachAgentLog(std::function<void(const std::string&)> append, std::function<void()> wake);
void DetachAgentLog();
// Appends, on the UI thread, every text queued so far, in delivery order.
void FlushAgentLog();
