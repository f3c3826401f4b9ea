/*
 * Keeps one UDP socket for the current remote host and port texts. Setting a different text closes
 * it, and SetActive(true) opens, resolves and connects it again if none is open. open() and
 * SendBytes() note the step that failed and its error number, for the caller to read after a -1.
 * ResolveHost() and ResolvePort() hold the rules for the two texts.
 */
#include "udpsocket.h"

#include "inttext.h"

TUdpSocket::~TUdpSocket() { Close(); }

void TUdpSocket::SetRemoteHost(const std::string& host)
{
    if (host == remoteHost_)
        return;
    Close();
    remoteHost_ = host;
}

void TUdpSocket::SetRemotePort(const std::string& port)
{
    if (port == remotePort_)
        return;
    Close();
    remotePort_ = port;
}

void TUdpSocket::SetActive(bool active)
{
    if (!active)
        Close();
    else if (!Active())
        open();
}

void TUdpSocket::open()
{
    failedStep_ = Step::None;
    socket_.reset(net::openDatagram(net::UdpProtocol));
    if (!socket_.valid()) {
        failed(Step::Creating, net::lastError());
        return;
    }
    net::Endpoint to;
    to.address = ResolveHost(remoteHost_);
    to.port = ResolvePort(remotePort_);
    remote_ = to;
    connected_ = net::connect(socket_.get(), to);
    // The address is tested first because the connect fails for an unresolved host too, and the
    // step to report is then the resolving. On either failure the socket stays open, so Active()
    // can be true while Connected() is false.
    if (to.address == net::AddressNone)
        failed(Step::Resolving, HostNotFound);
    else if (!connected_)
        failed(Step::Connecting, net::lastError());
}

bool TUdpSocket::LocalEndpoint(net::Endpoint& local) const
{
    return socket_.valid() && net::localEndpoint(socket_.get(), local);
}

void TUdpSocket::failed(Step step, int error)
{
    failedStep_ = step;
    failedError_ = error;
}

int TUdpSocket::SendBytes(const void* buffer, int count, int flags)
{
    if (!Active())
        return -1;
    const int sent = net::send(socket_.get(), buffer, count, flags);
    // Without a connection, the failure that open() noted is the real cause and must not be
    // overwritten by the send's.
    if (sent < 0 && connected_)
        failed(Step::Sending, net::lastError());
    return sent;
}

void TUdpSocket::Close()
{
    if (connected_) {
        net::shutdown(socket_.get(), 2);
        connected_ = false;
    }
    socket_.reset();
}

std::uint32_t ResolveHost(const std::string& host)
{
    return ResolveHost(host, net::lookupHost);
}

std::uint32_t ResolveHost(const std::string& host, HostLookup lookup)
{
    std::string address;
    if (host.empty()) {
        // A text that starts with a digit never reaches the lookup, so a host named 1door cannot
        // be resolved by name.
        address = "0.0.0.0";
    } else if (host[0] >= '0' && host[0] <= '9') {
        if (net::inetAddr(host) != net::AddressNone)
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
        return net::toNetworkPort(service);
    // The mask keeps the low 16 bits: 65537 becomes 1 and -1 becomes 65535.
    return net::toNetworkPort(StrToInt(port) & 0xFFFF);
}
