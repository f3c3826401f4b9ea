#include "agentcallback.h"

#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace {

struct Feed {
    std::mutex mutex;
    std::deque<std::string> pending;
    std::function<void(const std::string&)> append;
    std::function<void()> wake;
    std::thread::id uiThread;
    bool wakePending = false;
};

// Never destroyed: the library may call back on its own threads until the
// process ends.
Feed& feed()
{
    static Feed* const f = new Feed;
    return *f;
}

}  // namespace

void AttachAgentLog(std::function<void(const std::string&)> append, std::function<void()> wake)
{
    Feed& f = feed();
    std::lock_guard lock(f.mutex);
    f.append = std::move(append);
    f.wake = std::move(wake);
    f.uiThread = std::this_thread::get_id();
    f.wakePending = false;
}

void DetachAgentLog()
{
    Feed& f = feed();
    std::lock_guard lock(f.mutex);
    f.append = nullptr;
    f.wake = nullptr;
    f.pending.clear();
}

void FlushAgentLog()
{
    // Only the texts queued by now: texts that keep coming wait for the next
    // wake-up, so that threads pushing faster than the log appends cannot
    // hold the UI thread here.
    Feed& f = feed();
    std::deque<std::string> batch;
    std::function<void(const std::string&)> append;
    {
        std::lock_guard lock(f.mutex);
        batch.swap(f.pending);
        f.wakePending = false;
        append = f.append;
    }
    for (const std::string& line : batch) {
        // A line that cannot be appended is lost, not the ones after it.
        try {
            if (append)
                append(line);
        } catch (...) {
        }
    }
}

std::int32_t QMTAV_CALL AgentCallback(std::int32_t, const char* text) noexcept
{
    try {
        Feed& f = feed();
        bool inline_ = false;
        {
            std::lock_guard lock(f.mutex);
            if (!f.append)
                return 0;
            f.pending.emplace_back(text ? text : "");
            inline_ = std::this_thread::get_id() == f.uiThread;
            // Called from inside a library entry on the UI thread: the line
            // lands now, after any queued before it.
            if (!inline_ && !f.wakePending && f.wake) {
                f.wakePending = true;
                f.wake();
            }
        }
        if (inline_)
            FlushAgentLog();
    } catch (...) {
    }
    return 0;
}
