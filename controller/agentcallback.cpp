#include "agentcallback.h"

#include <utility>

namespace {

struct AgentLog {
    HandOver queue;
    std::function<void(const std::string&)> append;  // on the UI thread only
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
    agentLog().append = std::move(append);
}

void DetachAgentLog()
{
    agentLog().append = nullptr;
}

void FlushAgentLog()
{
    agentLog().queue.run();
}

std::int32_t QMTAV_CALL AgentCallback(std::int32_t, const char* text) noexcept
{
    try {
        // A line that cannot be appended is lost, not the ones after it: the
        // queue drops what a posted piece of work throws.
        agentLog().queue.post([line = std::string(text ? text : "")] {
            if (const auto& append = agentLog().append)
                append(line);
        });
    } catch (...) {
    }
    return 0;
}
