#include "agentcallback.h"

#include "wallclock.h"

#include <utility>

namespace {

struct AgentLog {
    HandOver queue;
    std::function<void(const AgentText&)> deliver;  // on the serving thread only
};

// Never destroyed: the library may call back on its own threads until the
// process ends.
AgentLog& agentLog()
{
    static AgentLog* const log = new AgentLog;
    return *log;
}

}  // namespace

HandOver& AgentLogQueue()
{
    return agentLog().queue;
}

void AttachAgentLog(std::function<void(const std::string&)> append)
{
    if (!append)
        return DetachAgentLog();
    AttachAgentTexts([append = std::move(append)](const AgentText& text) { append(text.text); });
}

void AttachAgentTexts(std::function<void(const AgentText&)> deliver)
{
    agentLog().deliver = std::move(deliver);
}

void DetachAgentLog()
{
    agentLog().deliver = nullptr;
}

void FlushAgentLog()
{
    agentLog().queue.run();
}

std::int32_t QMTAV_CALL AgentCallback(std::int32_t, const char* text) noexcept
{
    try {
        // A text that cannot be delivered is lost, not the ones after it:
        // the queue drops what a posted piece of work throws.
        agentLog().queue.post([copy = AgentText{wallclock::nowMs(), text ? text : ""}] {
            if (const auto& deliver = agentLog().deliver)
                deliver(copy);
        });
    } catch (...) {
    }
    return 0;
}
