#pragma once

#include "socket.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// A UDP socket on 127.0.0.1, on a port the system chose: where the tests
// point the door-open client, so that nothing ever leaves the machine.
struct LoopbackReceiver {
    net::Handle h = net::openDatagram(0);
    int port = 0;

    LoopbackReceiver()
    {
        net::bind(h, {net::inetAddr("127.0.0.1"), 0});
        net::Endpoint local;
        net::localEndpoint(h, local);
        port = net::fromNetworkPort(local.port);
    }
    ~LoopbackReceiver() { net::close(h); }
    LoopbackReceiver(const LoopbackReceiver&) = delete;
    LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

    QString portText() const { return QString::number(port); }

    // The next datagram, waiting at most a second; "(nothing)" if none came.
    QByteArray take(std::uint16_t* fromPort = nullptr) const
    {
        std::vector<bool> ready;
        const net::Handle hs[] = {h};
        if (net::waitReadable(hs, net::InvalidHandle, 1000, ready) != 1)
            return "(nothing)";
        char buffer[100];
        net::Endpoint from;
        const long n = net::receiveFrom(h, buffer, sizeof buffer, from);
        if (fromPort)
            *fromPort = from.port;
        return QByteArray(buffer, int(n));
    }
};
