#include "handover.h"

#include <exception>
#include <utility>

struct HandOver::Item {
    enum class State { Queued, Running, Done, Dropped };

    Work work;
    bool awaited = false;  // started by start(): a caller finishes it
    State state = State::Queued;  // under mutex_
    std::exception_ptr error;     // set before the state turns Done
};

HandOver::~HandOver()
{
    detach();
}

bool HandOver::onUiThread() const
{
    return std::this_thread::get_id() == uiThread_;
}

void HandOver::wake()
{
    if (wakePending_ || !wake_)
        return;
    try {
        wake_();
        wakePending_ = true;
    } catch (...) {
        // The work waits for the next run().
    }
}

void HandOver::attach(std::function<void()> wake)
{
    std::lock_guard lock(mutex_);
    wake_ = std::move(wake);
    uiThread_ = std::this_thread::get_id();
    attached_ = true;
    wakePending_ = false;
    if (!items_.empty())
        this->wake();
}

void HandOver::detach()
{
    // Destroyed once the lock is released: work may own what takes it.
    std::deque<std::shared_ptr<Item>> dropped;
    std::function<void()> oldWake;
    {
        std::lock_guard lock(mutex_);
        attached_ = false;
        wakePending_ = false;
        oldWake.swap(wake_);
        dropped.swap(items_);
        for (const std::shared_ptr<Item>& item : dropped)
            item->state = Item::State::Dropped;
    }
    done_.notify_all();
}

bool HandOver::call(Work work, std::stop_token stop)
{
    if (stop.stop_requested())
        return false;
    Call c = start(std::move(work));
    return finish(c, stop);
}

HandOver::Call HandOver::start(Work work)
{
    Call c;
    c.item_ = std::make_shared<Item>();
    Item& item = *c.item_;
    item.work = std::move(work);
    item.awaited = true;

    std::unique_lock lock(mutex_);
    if (!attached_) {
        item.state = Item::State::Dropped;
    } else if (onUiThread()) {
        lock.unlock();
        run();
        runItem(item);
        item.state = Item::State::Done;
    } else {
        items_.push_back(c.item_);
        wake();
    }
    return c;
}

bool HandOver::finished(const Call& c) const
{
    using State = Item::State;
    std::lock_guard lock(mutex_);
    return !c.item_ || c.item_->state == State::Done || c.item_->state == State::Dropped;
}

bool HandOver::finish(Call& c, std::stop_token stop)
{
    if (!c.item_)
        return false;
    // Let go of the item on the way out, without the lock held: the work
    // may own what takes it.
    const std::shared_ptr<Item> item = std::move(c.item_);
    using State = Item::State;
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] {
        return item->state == State::Done || item->state == State::Dropped || stop.stop_requested();
    });
    switch (item->state) {
    case State::Queued:  // stopped before the UI thread took it
        std::erase(items_, item);
        item->state = State::Dropped;
        return false;
    case State::Running:  // stopped by the work itself
    case State::Dropped:
        return false;
    case State::Done:
        break;
    }
    // Taken out, so that the error ends on this thread, not with the item on
    // the UI thread while this one may still read it.
    if (const std::exception_ptr error = std::exchange(item->error, nullptr)) {
        lock.unlock();
        std::rethrow_exception(error);
    }
    return true;
}

void HandOver::requestStop(std::stop_source& stop)
{
    stop.request_stop();
    // Under the lock, so that a caller between its look at the token and
    // its wait cannot miss the wake-up.
    std::lock_guard lock(mutex_);
    done_.notify_all();
}

void HandOver::post(Work work)
{
    auto item = std::make_shared<Item>();
    item->work = std::move(work);

    std::unique_lock lock(mutex_);
    if (!attached_)
        return;
    if (onUiThread()) {
        lock.unlock();
        run();
        runItem(*item);
        return;
    }
    items_.push_back(std::move(item));
    wake();
}

void HandOver::runItem(Item& item)
{
    std::exception_ptr error;
    try {
        item.work();
    } catch (...) {
        error = std::current_exception();
    }
    if (item.awaited)
        item.error = error;  // read by the caller once the state says Done
}

std::size_t HandOver::queued() const
{
    std::lock_guard lock(mutex_);
    return items_.size();
}

void HandOver::run()
{
    std::size_t count = 0;
    {
        std::lock_guard lock(mutex_);
        wakePending_ = false;
        count = items_.size();
    }
    // One piece at a time off the front: a run nested in the work (the
    // event loop of a message box) goes on in the same order.
    for (; count > 0; --count) {
        std::shared_ptr<Item> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty())
                return;
            item = std::move(items_.front());
            items_.pop_front();
            item->state = Item::State::Running;
        }
        runItem(*item);
        if (!item->awaited)
            continue;
        {
            std::lock_guard lock(mutex_);
            item->state = Item::State::Done;
        }
        done_.notify_all();
    }
}
