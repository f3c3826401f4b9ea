#pragma once

#include "handover.h"
#include "qmtav.h"

#include <cstdint>
#include <functional>
#include <string>

// The callback the program registers with the controller library. It copies
// each text and hands it to the UI thread through AgentLogQueue(); it never
// waits for the UI thread and never lets an error unwind into the library.
// Called on the UI thread (from inside a library entry) it appends the text
// before it returns, after the texts queued before it.
extern "C" std::int32_t QMTAV_CALL AgentCallback(std::int32_t value, const char* text) noexcept;

// The queue of the callback's texts. It lives as long as the process, since
// the library may call back on its own threads until the process ends. The
// window serves it while it exists; texts that come while nobody does are
// dropped.
HandOver& AgentLogQueue();
// On the UI thread: where each text goes as one log line; detached, the
// texts are dropped.
void AttachAgentLog(std::function<void(const std::string&)> append);
void DetachAgentLog();
// On the UI thread: appends every text queued so far, in delivery order.
void FlushAgentLog();
