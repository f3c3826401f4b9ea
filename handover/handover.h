#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

// Work that other threads hand to one thread, the UI thread, to run there.
// The report listener hands over its batches of datagrams this way (a call
// in two steps: it waits for each before it reads on), and the controller
// library's callback its texts (post: it never waits).
// The queue knows nothing of the UI toolkit: whoever serves it attaches it
// with a wake-up, which asks the UI thread to call run() soon, and detaches
// it when it stops serving.
//
// What its users rely on:
// - Work runs on the UI thread, one piece at a time, in the order handed
//   over, also when a run is nested in the work (a message box's event
//   loop). An error that posted work throws is dropped; one that a call's
//   work throws is thrown again to the caller.
// - Work handed over on the UI thread itself runs at once, after the work
//   queued before it: a library callback inside a library entry on the UI
//   thread lands before that entry's answer, and a call() made there runs
//   instead of waiting for a run() that cannot come while it waits.
// - The wake-up is asked for at most once until run() starts, and under the
//   queue's lock: once detach() has returned, none is in flight, and what
//   the wake-up uses may go.
// - run() takes only the work queued when it starts. Work that keeps coming
//   waits for the next wake-up, so the UI thread's event loop gets its turn
//   in between.
// - After detach() the pending work is dropped unrun, and callers waiting
//   for it return; work handed over later is dropped until attach().
// - A call also returns, dropping its work unrun, once the caller's stop is
//   requested through requestStop(): a thread that stops the caller on the
//   UI thread, and waits for it to end, cannot deadlock with a caller
//   waiting for that thread.
// - Nothing waits awake: callers sleep on a condition variable, the UI
//   thread in its own event loop.
class HandOver {
    struct Item;

public:
    using Work = std::function<void()>;

    HandOver() = default;
    // Detaches. No caller may still be waiting in call().
    ~HandOver();
    HandOver(const HandOver&) = delete;
    HandOver& operator=(const HandOver&) = delete;

    // Called on the UI thread, which becomes the one that runs the work.
    // wake must not block; it is called with the queue locked.
    void attach(std::function<void()> wake);
    void detach();

    // Runs work on the UI thread and returns once it has run: true, or the
    // error it threw. Returns false without waiting for it when the queue is
    // detached, and when stop is requested before it has started. Stopped
    // while it runs (the work itself stopped the caller), the call returns
    // at once, so work must own what it uses after a stop.
    bool call(Work work, std::stop_token stop = {});

    // call() in two steps, for a caller with something else to wait for
    // meanwhile: start() hands the work over and returns at once, finish()
    // waits as call() does. A Call not started, or finished, is idle.
    class Call {
    public:
        bool idle() const { return !item_; }

    private:
        friend class HandOver;
        std::shared_ptr<Item> item_;
    };
    Call start(Work work);
    // Whether finish() would return at once.
    bool finished(const Call& call) const;
    bool finish(Call& call, std::stop_token stop = {});
    // Requests the stop and wakes the callers that wait with its token.
    // A stop requested on the source alone is seen only when a caller wakes
    // for another reason: no stop callback is registered, since with the
    // MinGW-w64 C++ library (no futex) the wait that ends a stop callback's
    // life can miss its wake-up and hang the caller for ever.
    void requestStop(std::stop_source& stop);
    // Queues work for the UI thread and returns.
    void post(Work work);
    // On the UI thread: runs the work queued by now, in order.
    void run();
    // The work handed over and not yet taken by a run: what a test waits
    // for to know that callers are waiting.
    std::size_t queued() const;

private:
    bool onUiThread() const;  // with mutex_ held
    void wake();              // with mutex_ held
    static void runItem(Item& item);

    mutable std::mutex mutex_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<Item>> items_;
    std::function<void()> wake_;
    std::thread::id uiThread_;
    bool attached_ = false;
    bool wakePending_ = false;
};
