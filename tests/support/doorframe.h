#pragma once

#include "frame.h"

#include <QByteArray>

// The 36 bytes of the door-open datagram, as the tests expect them to arrive.
inline QByteArray frameBytes()
{
    OpenDoorFrame f;
    BuildOpenDoorFrame(f);
    return QByteArray(reinterpret_cast<const char*>(f.data()), int(f.size()));
}
