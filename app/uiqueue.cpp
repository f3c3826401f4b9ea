#include "uiqueue.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
const QEvent::Type DrainEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

struct UiQueue::Item {
    std::function<void()> work;
    bool finished = false;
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
        wake = !wakePending_;
        wakePending_ = true;
    }
    if (wake)
        QCoreApplication::postEvent(this, new QEvent(DrainEvent));
}

void UiQueue::call(std::function<void()> work)
{
    auto item = std::make_shared<Item>();
    item->work = std::move(work);
    enqueue(item);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return item->finished; });
    if (item->error)
        std::rethrow_exception(item->error);
}

void UiQueue::post(std::function<void()> work)
{
    auto item = std::make_shared<Item>();
    item->work = std::move(work);
    enqueue(item);
}

// Runs the work queued by now. Work queued meanwhile waits for the next
// drain event, so that the event loop gets its turn between the two: a
// steady stream of work cannot hold the UI thread here.
void UiQueue::drain()
{
    std::deque<std::shared_ptr<Item>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(items_);
        wakePending_ = false;
    }
    for (const std::shared_ptr<Item>& item : batch) {
        std::exception_ptr error;
        try {
            item->work();
        } catch (...) {
            error = std::current_exception();
        }
        {
            std::lock_guard lock(mutex_);
            item->error = error;
            item->finished = true;
        }
        done_.notify_all();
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
