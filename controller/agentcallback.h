#pragma once

#include "handover.h"
#include "qmtav.h"

#include <cstdint>
#include <functional>
#include <string>

// The callback the program registers with the controller library. It copies
// each text, with the time it came, and hands it to the thread that serves
// AgentLogQueue() (the window's UI thread, or the console program's
// AgentLogThread); it never waits for that thread and never lets an error
// unwind into the library. Called on the serving thread itself (from inside
// a library entry) it delivers the text before it returns, after the texts
// queued before it.
extern "C" std::int32_t QMTAV_CALL AgentCallback(std::int32_t value, const char* text) noexcept;

// A text as the callback got it: when, in milliseconds since 1970-01-01
// 00:00 UTC, and the text itself (GBK; a null text is the empty text).
struct AgentText {
    std::int64_t timeMs = 0;
    std::string text;
};

// The queue of the callback's texts. It lives as long as the process, since
// the library may call back on its own threads until the process ends.
// Whoever serves it attaches it; texts that come while nobody does are
// dropped.
HandOver& AgentLogQueue();
// On the serving thread: where each text goes (the window: as one log
// line); detached, the texts are dropped.
void AttachAgentLog(std::function<void(const std::string&)> append);
void AttachAgentTexts(std::function<void(const AgentText&)> deliver);
void DetachAgentLog();
// On the serving thread: delivers every text queued so far, in delivery
// order.
void FlushAgentLog();
