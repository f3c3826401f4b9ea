#pragma once

// The program's one layer over the system's sockets: IPv4 datagram sockets,
// blocking, with errors reported as Windows Sockets numbers so that the
// messages the program shows are the same on every system. Nothing here
// throws; each call returns its result and leaves the error in lastError().
//
// Two implementations: socket_posix.cpp over POSIX sockets (errno numbers are
// translated), socket_windows.cpp over Windows Sockets 2 (numbers used as
// they come). This header is the only one the rest of the program includes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace net {

#ifdef _WIN32
using Handle = std::uintptr_t;  // SOCKET
inline constexpr Handle InvalidHandle = ~Handle(0);
#else
using Handle = int;
inline constexpr Handle InvalidHandle = -1;
#endif

// Protocol number of UDP, for openDatagram().
inline constexpr int UdpProtocol = 17;
// inet_addr's answer for a text that is no address (all ones).
inline constexpr std::uint32_t AddressNone = 0xFFFFFFFF;

// Address and port in network byte order, as the system keeps them.
struct Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// Windows Sockets number of the calling thread's last failed call.
int lastError();
// Windows Sockets number for a system error code.
int fromSystemError(int code);
// The message text for a Windows Sockets number, as Windows words it;
// empty when it has none. The window shows these on every system.
const char* errorText(int number);
// How the faces other than the window say an error: in the system's own
// words, Windows Sockets' text and number on Windows ("Address already in
// use. (10048)"), the errno text and number elsewhere ("Address already in
// use (errno 98)"; a host without an address in the resolver's words).
std::string errorMessage(int number);

Handle openDatagram(int protocol);
void close(Handle h);
int shutdown(Handle h, int how);  // how: 0 receive, 1 send, 2 both
// connect and sendTo refuse a destination that names no peer, address
// 0.0.0.0 or port 0, with 10049, as Windows does.
bool connect(Handle h, Endpoint to);
// Sends one datagram on a connected socket. A failure reported for an earlier
// datagram (the ICMP answer to it) is cleared first, so every call really
// sends and returns its own result: the byte count or -1.
int send(Handle h, const void* data, int length, int flags);
int sendTo(Handle h, const void* data, int length, Endpoint to);
bool bind(Handle h, Endpoint local);
bool localEndpoint(Handle h, Endpoint& local);
bool setIntOption(Handle h, int level, int option, int value);
// Asks for a receive queue of `bytes`. Windows grants them; Linux grants
// them where the process may pass the system's ceiling (root, CAP_NET_ADMIN),
// else at most that ceiling, net.core.rmem_max, and reports twice what it
// grants. False only where the system refuses the request outright.
bool setReceiveBuffer(Handle h, int bytes);
// SO_BROADCAST at level SOL_SOCKET, as a 4-byte integer.
bool setBroadcast(Handle h, int value);
// The receive queue the system granted, in bytes; -1 on error.
int receiveBuffer(Handle h);

// Receives one datagram into buffer. A datagram longer than the buffer is
// consumed and discarded: the result is -1 with lastError() 10040.
long receiveFrom(Handle h, void* buffer, std::size_t capacity, Endpoint& from);

// One datagram of a receiveWaiting() batch: its sender and its size, -1 for
// one longer than its slot (discarded whole, as by receiveFrom).
struct Received {
    Endpoint from;
    // The local address and port it was sent to, where askDestination()
    // was granted; else address and port 0.
    Endpoint to;
    long size = 0;
};
// Asks the system to tell, with each datagram that receiveWaiting() takes
// on h, the local address it was sent to (IP_PKTINFO; on Windows taken with
// WSARecvMsg). False where the system will not.
bool askDestination(Handle h);
// Receives, without waiting, the datagrams already queued on h, at most
// out.size() of them, datagram i into buffer + i * slot (slot bytes each);
// several in one system call where the system has one for it. Returns how
// many it took (0 when none was waiting), or -1 on an error.
int receiveWaiting(Handle h, std::uint8_t* buffer, std::size_t slot, std::span<Received> out);

// Waits until one of the sockets, or the wake-up handle, is readable, for at
// most timeoutMs. ready[i] tells whether sockets[i] is, and *woken, when
// given, whether the wake-up handle is. Returns the number of ready sockets
// (the wake-up one not counted), or -1 on error.
int waitReadable(std::span<const Handle> sockets, Handle wake, int timeoutMs,
                 std::vector<bool>& ready, bool* woken = nullptr);

// One handle of a wait(): waited on until readable (or closed, or failed:
// the next read says which), and also until writable when `write` is set
// (a connection with output waiting for room). An invalid handle is left out.
struct Waited {
    Handle handle = InvalidHandle;
    bool write = false;
    bool readable = false;  // the answer
    bool writable = false;  // the answer
};
// Waits until one of the handles is ready as asked, for at most timeoutMs
// (-1: for as long as it takes). Returns how many are ready, or -1 on error.
int wait(std::span<Waited> handles, int timeoutMs);

// Owns one socket and closes it when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(Handle h) : h_(h) {}
    ~Socket() { close(h_); }
    Socket(Socket&& other) noexcept : h_(other.release()) {}
    Socket& operator=(Socket&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    Handle get() const { return h_; }
    bool valid() const { return h_ != InvalidHandle; }
    Handle release()
    {
        const Handle h = h_;
        h_ = InvalidHandle;
        return h;
    }
    void reset(Handle h = InvalidHandle)
    {
        if (h != h_)
            close(h_);
        h_ = h;
    }

private:
    Handle h_ = InvalidHandle;
};

// A datagram socket (openDatagram(0)) bound to local, owned; not valid when
// it could not be opened or bound (lastError() says why).
Socket openBound(Endpoint local);

// A handle that another thread can make readable to end a waitReadable().
// Only signal() makes it readable, nothing that another program sends, and it
// stays readable until drain(). signal() is safe in a signal handler.
class WakeUp {
public:
    WakeUp();
    ~WakeUp();
    WakeUp(const WakeUp&) = delete;
    WakeUp& operator=(const WakeUp&) = delete;
    Handle handle() const { return read_; }
    void signal();
    // Takes what the handle holds, without waiting, so that a wait on it
    // waits again: whoever drains checks what the signal was for before the
    // next wait.
    void drain();

private:
    Handle read_ = InvalidHandle;
    Handle write_ = InvalidHandle;
};

// inet_addr: dotted IPv4 text to an address, AddressNone if not. The
// system's own rules, which differ a little between systems for unusual
// texts ("1.2.3", "0x7f.1").

std::uint32_t inetAddr(const std::string& text);
// The first IPv4 address of a host name, from the system resolver.
bool lookupHost(const std::string& name, std::uint32_t& address);
// This computer's name on the network; "localhost" where it has none.
std::string hostName();
// The account this program runs as (UTF-8): its name, or its number where
// it has none.
std::string userName();
// The port (host byte order) of a service name, any protocol.
bool lookupService(const std::string& name, std::uint16_t& port);
// Exactly four decimal numbers 0 to 255 without leading zeros, as
// inet_pton takes them, the same everywhere.
bool parseDotted(const std::string& text, std::uint32_t& address);
// 127.0.0.1
std::uint32_t loopbackAddress();
// "a.b.c.d" of an address.
std::string dotted(std::uint32_t address);
// A port number to network byte order and back.
std::uint16_t toNetworkPort(int port);
int fromNetworkPort(std::uint16_t port);

}  // namespace net
