#pragma once

#include "socket.h"

#include <cstdint>
#include <string>

// The door-open command's datagram client: an IPv4 UDP socket that is opened,
// resolved and connected on activation and kept while the remote host and
// port texts stay the same. Socket failures raise nothing; they show only as
// SendBytes() returning -1. The one error raised is the port text's
// EConvertError.
class TUdpSocket {
public:
    // Windows Sockets' number for a host that names no address.
    static constexpr int HostNotFound = 11001;

    TUdpSocket() = default;
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    void SetRemoteHost(const std::string& host);
    void SetRemotePort(const std::string& port);
    void SetActive(bool active);
    int SendBytes(const void* buffer, int count, int flags);
    void Close();

    // What the last open or send failed at, and the socket layer's error
    // number for it: for a face that says why (the window shows only -1).
    enum class Step { None, Creating, Resolving, Connecting, Sending };
    Step FailedStep() const { return failedStep_; }
    int FailedError() const { return failedError_; }

    bool Active() const { return socket_.valid(); }
    // Where the open socket sends from, as the system has it (address
    // 0.0.0.0 where it has none of its own); false when it is not open.
    bool LocalEndpoint(net::Endpoint& local) const;
    // The address and port it was last opened to (network byte order).
    net::Endpoint RemoteEndpoint() const { return remote_; }
    bool Connected() const { return connected_; }
    const std::string& RemoteHost() const { return remoteHost_; }
    const std::string& RemotePort() const { return remotePort_; }

private:
    void open();
    void failed(Step step, int error);

    net::Socket socket_;
    net::Endpoint remote_;
    bool connected_ = false;
    Step failedStep_ = Step::None;
    int failedError_ = 0;
    std::string remoteHost_;
    std::string remotePort_;
};

// The address a host text stands for: empty is 0.0.0.0, a digit-led text is
// taken only as a dotted address, anything else is looked up by name. A text
// that names no address gives net::AddressNone, to which no connect succeeds.
std::uint32_t ResolveHost(const std::string& host);
// The same with the name lookup given, so that the rules can be checked on
// any text without asking the system resolver (which may ask the network).
using HostLookup = bool (*)(const std::string& name, std::uint32_t& address);
std::uint32_t ResolveHost(const std::string& host, HostLookup lookup);
// The port (network byte order) of a port text: empty is 0, then a service
// name, then an integer whose low 16 bits count. Throws EConvertError.
std::uint16_t ResolvePort(const std::string& port);
