#include "udpsocket.h"

#include "inttext.h"

#include <arpa/inet.h>

TUdpSocket::~TUdpSocket() { close(); }

void TUdpSocket::setRemoteHost(const std::string& host)
{
    if (host == remoteHost_)
        return;
    close();
    remoteHost_ = host;
}

void TUdpSocket::setRemotePort(const std::string& port)
{
    if (port == remotePort_)
        return;
    close();
    remotePort_ = port;
}

void TUdpSocket::setActive(bool active)
{
    if (!active)
        close();
    else if (!this->active())
        open();
}

void TUdpSocket::open()
{
    handle_ = net::openDatagram(IPPROTO_UDP);
    if (handle_ == net::InvalidHandle)
        return;
    net::Endpoint to;
    to.address = ResolveHost(remoteHost_);
    to.port = ResolvePort(remotePort_);
    connected_ = net::connect(handle_, to);
}

int TUdpSocket::SendBytes(const void* buffer, int count, int flags)
{
    if (!active())
        return -1;
    return net::send(handle_, buffer, count, flags);
}

void TUdpSocket::close()
{
    if (connected_) {
        net::shutdown(handle_, 2);
        connected_ = false;
    }
    if (active()) {
        net::close(handle_);
        handle_ = net::InvalidHandle;
    }
}

std::uint32_t ResolveHost(const std::string& host)
{
    return ResolveHost(host, net::lookupHost);
}

std::uint32_t ResolveHost(const std::string& host, HostLookup lookup)
{
    std::string address;
    if (host.empty()) {
        address = "0.0.0.0";
    } else if (host[0] >= '0' && host[0] <= '9') {
        if (net::inetAddr(host) != INADDR_NONE)
            address = host;
    } else {
        std::uint32_t found = 0;
        if (lookup(host, found))
            address = net::dotted(found);
    }
    return net::inetAddr(address);
}

std::uint16_t ResolvePort(const std::string& port)
{
    if (port.empty())
        return 0;
    std::uint16_t service = 0;
    if (net::lookupService(port, service))
        return htons(service);
    return htons(static_cast<std::uint16_t>(StrToInt(port) & 0xFFFF));
}
