#pragma once

// Where the door tests send: a socket on 127.0.0.1 of the test's own, so
// that nothing leaves the machine; and the 36 bytes they expect. No Qt.

#include "frame.h"
#include "socket.h"

#include <string>
#include <vector>

inline const std::uint32_t Loopback = net::loopbackAddress();

// A socket on 127.0.0.1 at a port the system chose, that takes datagrams.
struct Catcher {
    net::Socket socket = net::openBound({Loopback, 0});
    int port() const
    {
        net::Endpoint local;
        net::localEndpoint(socket.get(), local);
        return net::fromNetworkPort(local.port);
    }
    // The next datagram within ms ("(nothing)" if none), and its sender's port.
    std::string take(int& fromPort, int ms = 2000) const
    {
        const net::Handle handles[] = {socket.get()};
        std::vector<bool> ready;
        const net::WakeUp never;
        if (net::waitReadable(handles, never.handle(), ms, ready) <= 0)
            return "(nothing)";
        char buffer[512];
        net::Endpoint from;
        const long n = net::receiveFrom(socket.get(), buffer, sizeof buffer, from);
        fromPort = net::fromNetworkPort(from.port);
        return n < 0 ? "(error)" : std::string(buffer, static_cast<std::size_t>(n));
    }
};

inline std::string frameBytes()
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    return std::string(frame.begin(), frame.end());
}

