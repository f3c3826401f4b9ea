#pragma once

#include "agentcallback.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// Serves AgentLogQueue() on a thread of its own, for a program without a UI
// thread (the console program): every text that AgentCallback got is handed
// to deliver on that thread, one at a time, in the order the library pushed
// them. The library's threads never wait for it: a slow deliver (a full
// pipe) holds back the texts, not the library.
class AgentLogThread {
public:
    // Returns once the queue is served: texts pushed from then on are
    // delivered.
    explicit AgentLogThread(std::function<void(const AgentText&)> deliver);
    // Delivers what is queued, then stops serving: texts that come later are
    // dropped.
    ~AgentLogThread();
    AgentLogThread(const AgentLogThread&) = delete;
    AgentLogThread& operator=(const AgentLogThread&) = delete;

    // Returns once every text the callback got before this call has been
    // delivered (at once when called by deliver itself).
    void flush();
    // Hands text of the program's own (a library answer) to deliver in its
    // turn: after the texts the callback got before it.
    void post(AgentText text);

private:
    using Deliver = std::function<void(const AgentText&)>;
    void serve();

    const std::shared_ptr<const Deliver> deliver_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool serving_ = false;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
