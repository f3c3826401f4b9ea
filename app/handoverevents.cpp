#include "handoverevents.h"

#include <QCoreApplication>
#include <QEvent>

namespace {
const QEvent::Type RunEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}  // namespace

HandOverEvents::HandOverEvents(HandOver& queue, QObject* parent) : QObject(parent), queue_(queue)
{
    queue_.attach([this] { QCoreApplication::postEvent(this, new QEvent(RunEvent)); });
}

HandOverEvents::~HandOverEvents()
{
    queue_.detach();
}

// Only run events are posted here. The event itself is not read: another
// thread made it, and only Qt's queue, which ThreadSanitizer cannot see
// into, orders the two.
void HandOverEvents::customEvent(QEvent*)
{
    queue_.run();
}
