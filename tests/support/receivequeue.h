#pragma once

// What a test may count on from the receive queue of a socket while nothing
// reads it: the queue the system gave the socket, never a size that only
// root gets. The program asks for 8 MiB; Linux grants a process without
// CAP_NET_ADMIN at most twice net.core.rmem_max (212,992 on a stock kernel).

#include "platform.h"

#include <QString>

// A datagram of up to 64 bytes takes at most this much of a receive queue,
// the system's bookkeeping included (832 bytes on Linux's loopback).
constexpr int SmallDatagramCost = 2048;

// How many datagrams of up to 64 bytes h's receive queue surely keeps.
inline int smallDatagramsKept(net::Handle h)
{
    return testplatform::receiveQueueBytes(h) / SmallDatagramCost;
}

// For a test that the queue limits: its size, and the setting that bounds it.
inline QString receiveQueueLimit(net::Handle h)
{
    QString text = QString("the receive queue holds %1 bytes").arg(testplatform::receiveQueueBytes(h));
    const long ceiling = testplatform::receiveQueueCeiling();
    if (ceiling > 0)
        text += QString(": without root, Linux grants at most twice net.core.rmem_max, here %1"
                        " (sysctl net.core.rmem_max=8388608 lifts it)")
                    .arg(ceiling);
    return text;
}
