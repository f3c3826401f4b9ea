#pragma once

#include "socket.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// A UDP socket on 127.0.0.1, on a port the system chose: where the tests
// point the door-open client, and what they send their datagrams from, so
// that nothing ever leaves the machine. It also holds its port, so that
// nobody else can bind it.
struct LoopbackSocket {
    net::Handle h = net::openDatagram(0);
    int port = 0;

    LoopbackSocket()
    {
        net::bind(h, {net::inetAddr("127.0.0.1"), 0});
        net::Endpoint local;
        net::localEndpoint(h, local);
        port = net::fromNetworkPort(local.port);
    }
    ~LoopbackSocket() { net::close(h); }
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;

    QString portText() const { return QString::number(port); }

    // To 127.0.0.1:toPort; what the send returned.
    int send(int toPort, const QByteArray& data) const
    {
        return net::sendTo(h, data.constData(), int(data.size()),
                           {net::inetAddr("127.0.0.1"), net::toNetworkPort(toPort)});
    }

    // The next datagram, waiting at most `ms`; "(nothing)" if none came.
    // fromPort gets its sender's port.
    QByteArray take(int* fromPort = nullptr, int ms = 1000) const
    {
        std::vector<bool> ready;
        const net::Handle hs[] = {h};
        if (net::waitReadable(hs, net::InvalidHandle, ms, ready) != 1)
            return "(nothing)";
        char buffer[2048];
        net::Endpoint from;
        const long n = net::receiveFrom(h, buffer, sizeof buffer, from);
        if (n < 0)
            return "(nothing)";
        if (fromPort)
            *fromPort = net::fromNetworkPort(from.port);
        return QByteArray(buffer, int(n));
    }
};

// Whether a socket could bind UDP `port` of `address` (0: every local
// address) without any reuse option: no socket holds it any more.
inline bool udpPortIsFree(int port, std::uint32_t address = 0)
{
    const net::Handle h = net::openDatagram(0);
    const bool bound = net::bind(h, {address, net::toNetworkPort(port)});
    net::close(h);
    return bound;
}

// Whether a datagram waits on h, or comes within `ms`.
inline bool readableWithin(net::Handle h, int ms)
{
    std::vector<bool> ready;
    const net::Handle hs[] = {h};
    return net::waitReadable(hs, net::InvalidHandle, ms, ready) == 1;
}
