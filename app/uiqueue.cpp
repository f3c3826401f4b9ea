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

void UiQueue::drain()
{
    for (;;) {
        std::shared_ptr<Item> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                wakePending_ = false;
                return;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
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

bool UiQueue::event(QEvent* e)
{
    if (e->type() != DrainEvent)
        return QObject::event(e);
    drain();
    return true;
}
