#include "agentlogthread.h"

#include <utility>

AgentLogThread::AgentLogThread(std::function<void(const AgentText&)> deliver)
    : deliver_(std::make_shared<const Deliver>(std::move(deliver)))
{
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return serving_; });
}

AgentLogThread::~AgentLogThread()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void AgentLogThread::flush()
{
    // Runs after everything queued before it.
    AgentLogQueue().call([] {});
}

void AgentLogThread::post(AgentText text)
{
    AgentLogQueue().post([deliver = deliver_, text = std::move(text)] { (*deliver)(text); });
}

void AgentLogThread::serve()
{
    HandOver& queue = AgentLogQueue();
    AttachAgentTexts([deliver = deliver_](const AgentText& text) { (*deliver)(text); });
    // The wake-up is called with the queue locked: it only sets a flag.
    queue.attach([this] {
        {
            std::lock_guard lock(mutex_);
            woken_ = true;
        }
        changed_.notify_all();
    });
    {
        std::lock_guard lock(mutex_);
        serving_ = true;
    }
    changed_.notify_all();

    std::unique_lock lock(mutex_);
    while (true) {
        changed_.wait(lock, [this] { return woken_ || stopping_; });
        const bool last = stopping_;
        woken_ = false;
        lock.unlock();
        queue.run();
        if (last)
            break;
        lock.lock();
    }
    // What came between the last run and here is dropped with the queue.
    queue.run();
    queue.detach();
    DetachAgentLog();
}
