#pragma once

#include <QObject>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>

// Work that other threads hand to the UI thread. call() waits until the UI
// thread has run the work and rethrows what it threw; post() returns at once.
// The UI thread runs the queue from a posted event, so it is served in any
// event loop, a message box's included. After close() every pending and
// later piece of work is dropped unrun, and waiting callers return.
//
// Qt::BlockingQueuedConnection would do the waiting for us, but it deadlocks
// when the UI thread joins a thread that is blocked in it.
class UiQueue : public QObject {
public:
    explicit UiQueue(QObject* parent = nullptr);
    ~UiQueue() override;

    void call(std::function<void()> work);
    void post(std::function<void()> work);
    void drain();
    void close();

protected:
    void customEvent(QEvent* e) override;

private:
    struct Item;
    void enqueue(const std::shared_ptr<Item>& item);
    bool nextArrives();

    std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Item>> items_;
    bool closed_ = false;
    bool wakePending_ = false;
    bool drainWaiting_ = false;  // drain() waits awake for more work
};
