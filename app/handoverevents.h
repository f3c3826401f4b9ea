#pragma once

#include "handover.h"

#include <QObject>

// Serves a HandOver on the thread that creates it, the UI thread: attaches
// the queue with a wake-up that posts an event to this object, and runs the
// queue when the event is delivered, so it is served in any event loop, a
// message box's included. Destroying it detaches the queue; the queue posts
// under its lock, so no event is on its way here once that has returned.
//
// Qt::BlockingQueuedConnection would do the waiting of HandOver::call() for
// us, but nothing could then release a caller that the UI thread, stopping
// it, waits for.
class HandOverEvents : public QObject {
public:
    explicit HandOverEvents(HandOver& queue, QObject* parent = nullptr);
    ~HandOverEvents() override;

protected:
    void customEvent(QEvent* e) override;

private:
    HandOver& queue_;
};
