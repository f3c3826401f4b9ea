#pragma once

// What a test may count on from the receive queue of the report server's
// socket while nothing reads it: what the queue the system gave it keeps,
// never a figure that only root gets. The server asks for 8 MiB; Linux
// grants a process without CAP_NET_ADMIN at most twice net.core.rmem_max
// (212,992 on a stock kernel), where each small datagram takes 832 bytes
// with its bookkeeping.

#include "loopback.h"
#include "platform.h"

#include <QString>

// How many datagrams of `size` bytes, up to `wanted`, a socket asking for
// the server's queue keeps while nothing reads it: measured on a socket of
// its own, with a tenth off for safety where it keeps fewer than wanted.
inline int reportQueueKeeps(int size, int wanted)
{
    LoopbackSocket probe;
    net::setReceiveBuffer(probe.h, 8 * 1024 * 1024);
    const LoopbackSocket sender;
    const QByteArray datagram(size, 'q');
    for (int i = 0; i < wanted + wanted / 10 + 1; ++i)
        sender.send(probe.port, datagram);
    int kept = 0;
    char buffer[2048];
    net::Endpoint from;
    while (readableWithin(probe.h, 100) && net::receiveFrom(probe.h, buffer, sizeof buffer, from) >= 0)
        ++kept;
    return kept > wanted ? wanted : kept * 9 / 10;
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
