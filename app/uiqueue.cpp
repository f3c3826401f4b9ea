#include "uiqueue.h"

#include <QCoreApplication>
#include <QEvent>

#include <atomic>
#include <chrono>
#include <thread>

namespace {
const QEvent::Type DrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

using Clock = std::chrono::steady_clock;

// A caller that waits for its work usually has the next piece right behind
// it: the report listener hands datagrams over one at a time. Waking a
// sleeping thread costs tens of microseconds on some machines (measured:
// 11 us a wake between two cores of a virtual machine), twice a hand-over,
// so during a burst both sides first wait a moment awake: the caller for its
// result, the UI thread for the next piece of work.
constexpr auto AwakeWait = std::chrono::microseconds(200);

// How long one drain may keep taking work that arrives while it runs before
// the event loop gets its turn again.
constexpr auto DrainBudget = std::chrono::milliseconds(5);
}  // namespace

struct UiQueue::Item {
    std::function<void()> work;
    bool awaited = false;  // a caller waits for it in call()
    std::atomic<bool> finished = false;
    std::exception_ptr error;
};

UiQueue::UiQueue(QObject* parent) : QObject(parent) {}

UiQueue::~UiQueue() { close(); }

void UiQueue::enqueue(const std::shared_ptr<Item>& item)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            item->finished = true;
            return;
        }
        items_.push_back(item);
        // A drain that waits awake for work takes it without an event.
        wake = !wakePending_ && !drainWaiting_;
        wakePending_ = wakePending_ || wake;
    }
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(DrainEvent));
}

void UiQueue::call(std::function<void()> work)
{
    auto item = std::make_shared<Item>();
    item->work = std::move(work);
    item->awaited = true;
    enqueue(item);
    const auto until = Clock::now() + AwakeWait;
    while (!item->finished && Clock::now() < until)
        std::this_thread::yield();
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return item->finished.load(); });
    }
    if (item->error)
        std::rethrow_exception(item->error);
}

void UiQueue::post(std::function<void()> work)
{
    auto item = std::make_shared<Item>();
    item->work = std::move(work);
    enqueue(item);
}

// Runs the work queued by now; after work that a caller waited for, also
// what follows within AwakeWait, up to DrainBudget. Work queued later waits
// for its drain event, so that the event loop gets its turn between
// the two: a steady stream of work cannot hold the UI thread here.
void UiQueue::drain()
{
    const auto budgetEnd = Clock::now() + DrainBudget;
    bool more = true;
    while (more) {
        std::deque<std::shared_ptr<Item>> batch;
        {
            std::lock_guard lock(mutex_);
            batch.swap(items_);
            wakePending_ = false;
        }
        bool awaited = false;
        for (const std::shared_ptr<Item>& item : batch) {
            try {
                item->work();
            } catch (...) {
                item->error = std::current_exception();
            }
            awaited = awaited || item->awaited;
            {
                std::lock_guard lock(mutex_);
                item->finished = true;
            }
            done_.notify_all();
        }
        more = awaited && Clock::now() < budgetEnd && nextArrives();
    }
}

// Waits awake, at most AwakeWait, for more work; false if none came or the
// queue was closed.
bool UiQueue::nextArrives()
{
    const auto until = Clock::now() + AwakeWait;
    {
        std::lock_guard lock(mutex_);
        drainWaiting_ = true;
    }
    for (;;) {
        std::this_thread::yield();
        std::lock_guard lock(mutex_);
        const bool arrived = !items_.empty();
        if (arrived || closed_ || Clock::now() >= until) {
            drainWaiting_ = false;
            return arrived;
        }
    }
}

void UiQueue::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        for (auto& item : items_)
            item->finished = true;
        items_.clear();
    }
    done_.notify_all();
}

// Only drain events are posted here. The event itself is not read: another
// thread made it, and only Qt's queue, which ThreadSanitizer cannot see
// into, orders the two.
void UiQueue::customEvent(QEvent*)
{
    drain();
}
