// The socket layer over Windows Sockets 2. Error numbers are the system's
// own (WSAGetLastError()), used as they come.
#include "socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>

#include <lmcons.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace net {

namespace {

thread_local int lastNumber = 0;

template <typename T>
T failed(T result)
{
    lastNumber = ::WSAGetLastError();
    return result;
}

// Windows Sockets must be started once in each process before any other
// call; it stays started until the process ends.
bool started()
{
    static const int startup = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (startup != 0)
        lastNumber = startup;
    return startup == 0;
}

SOCKET raw(Handle h) { return static_cast<SOCKET>(h); }

sockaddr_in toSockaddr(Endpoint e)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = e.port;
    sa.sin_addr.s_addr = e.address;
    return sa;
}

// Turns the "port unreachable" reports of a datagram socket on or off (a
// Windows control code that MinGW's headers lack).
constexpr DWORD UdpConnReset = _WSAIOW(IOC_VENDOR, 12);

// The address 0.0.0.0 and port 0 name no peer. Windows refuses them as a
// destination itself, but not every implementation of its sockets does
// (Wine): refused here before the system sees them, as on Linux.
constexpr int AddressNotAvailable = 10049;

bool namesNoPeer(Endpoint to)
{
    if (to.address != 0 && to.port != 0)
        return false;
    lastNumber = AddressNotAvailable;
    return true;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A datagram cut to the buffer (WSAMSG's dwFlags; a flag that MinGW's
// headers lack), and the error of one longer than the buffer.
constexpr DWORD MsgTrunc = 0x0100;
constexpr int MessageTooLong = 10040;  // WSAEMSGSIZE

// WSARecvMsg, the receive that tells a datagram's destination: a function
// of the sockets' provider, given out through WSAIoctl. Null until a socket
// asked for destinations (askDestination); the same function then for every
// IPv4 datagram socket.
std::atomic<LPFN_WSARECVMSG> recvMsg{nullptr};

LPFN_WSARECVMSG recvMsgOf(SOCKET s)
{
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG function = nullptr;
    DWORD size = 0;
    if (::WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &function, sizeof function, &size,
                   nullptr, nullptr) == SOCKET_ERROR)
        return failed<LPFN_WSARECVMSG>(nullptr);
    return function;
}

// One datagram by WSARecvMsg, as receiveFrom takes it, and the address it
// was sent to where the system tells it (IP_PKTINFO asked for); else 0.
long receiveMessage(LPFN_WSARECVMSG receive, SOCKET s, void* buffer, std::size_t capacity, Endpoint& from,
                    std::uint32_t& to)
{
    sockaddr_in sa{};
    WSABUF data;
    data.len = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<ULONG>(capacity);
    data.buf = static_cast<char*>(buffer);
    // Room for an IP_PKTINFO, aligned as control messages are.
    union {
        char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
        WSACMSGHDR align;
    } control;
    WSAMSG message{};
    message.name = reinterpret_cast<LPSOCKADDR>(&sa);
    message.namelen = sizeof sa;
    message.lpBuffers = &data;
    message.dwBufferCount = 1;
    message.Control.len = sizeof control.bytes;
    message.Control.buf = control.bytes;
    DWORD received = 0;
    to = 0;
    if (receive(s, &message, &received, nullptr, nullptr) == SOCKET_ERROR)
        return failed(-1L);
    if (message.dwFlags & MsgTrunc) {
        lastNumber = MessageTooLong;  // as recvfrom says it: discarded
        return -1;
    }
    from = {sa.sin_addr.s_addr, sa.sin_port};
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&message); c; c = WSA_CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            to = info.ipi_addr.s_addr;
        }
    return static_cast<long>(received);
}

}  // namespace

int lastError() { return lastNumber; }

int fromSystemError(int code) { return code; }

Handle openDatagram(int protocol)
{
    if (!started())
        return InvalidHandle;
    // Not inherited by programs this one starts.
    const SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET)
        return failed(InvalidHandle);
    // An ICMP "port unreachable" answer to an earlier datagram would
    // otherwise fail the next receive (or send) with 10054: a POSIX socket
    // that is not connected never hears of it, and send() below ignores it
    // for a connected one, so it is turned off here for both.
    BOOL report = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(s, UdpConnReset, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    return static_cast<Handle>(s);
}

void close(Handle h)
{
    if (h != InvalidHandle)
        ::closesocket(raw(h));
}

int shutdown(Handle h, int how)
{
    const int r = ::shutdown(raw(h), how);
    return r == SOCKET_ERROR ? failed(-1) : r;
}

bool connect(Handle h, Endpoint to)
{
    if (namesNoPeer(to))
        return false;
    const sockaddr_in sa = toSockaddr(to);
    return ::connect(raw(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || failed(false);
}

int send(Handle h, const void* data, int length, int flags)
{
    // Where the port-unreachable reports cannot be turned off (Wine), an
    // earlier datagram's report waits as the socket's error: read, it is
    // cleared, so that this send really sends.
    int pending = 0;
    int size = sizeof pending;
    ::getsockopt(raw(h), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &size);
    const int r = ::send(raw(h), static_cast<const char*>(data), length, flags);
    return r == SOCKET_ERROR ? failed(-1) : r;
}

int sendTo(Handle h, const void* data, int length, Endpoint to)
{
    if (namesNoPeer(to))
        return -1;
    const sockaddr_in sa = toSockaddr(to);
    const int r = ::sendto(raw(h), static_cast<const char*>(data), length, 0,
                           reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return r == SOCKET_ERROR ? failed(-1) : r;
}

bool bind(Handle h, Endpoint local)
{
    const sockaddr_in sa = toSockaddr(local);
    return ::bind(raw(h), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || failed(false);
}

bool localEndpoint(Handle h, Endpoint& local)
{
    sockaddr_in sa{};
    int size = sizeof sa;
    if (::getsockname(raw(h), reinterpret_cast<sockaddr*>(&sa), &size) != 0)
        return failed(false);
    local = {sa.sin_addr.s_addr, sa.sin_port};
    return true;
}

bool setIntOption(Handle h, int level, int option, int value)
{
    return ::setsockopt(raw(h), level, option, reinterpret_cast<const char*>(&value), sizeof value) == 0
        || failed(false);
}

bool setReceiveBuffer(Handle h, int bytes)
{
    return setIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool setBroadcast(Handle h, int value)
{
    return setIntOption(h, SOL_SOCKET, SO_BROADCAST, value);
}

int receiveBuffer(Handle h)
{
    int value = 0;
    int size = sizeof value;
    return ::getsockopt(raw(h), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&value), &size) == 0
        ? value
        : failed(-1);
}

long receiveFrom(Handle h, void* buffer, std::size_t capacity, Endpoint& from)
{
    // A datagram longer than the buffer fails with WSAEMSGSIZE (10040) and
    // is discarded by the system itself.
    sockaddr_in sa{};
    int size = sizeof sa;
    const int room = capacity > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(capacity);
    const int r = ::recvfrom(raw(h), static_cast<char*>(buffer), room, 0, reinterpret_cast<sockaddr*>(&sa), &size);
    if (r == SOCKET_ERROR)
        return failed(-1L);
    from = {sa.sin_addr.s_addr, sa.sin_port};
    return r;
}

bool askDestination(Handle h)
{
    if (!setIntOption(h, IPPROTO_IP, IP_PKTINFO, 1))
        return false;
    const LPFN_WSARECVMSG function = recvMsgOf(raw(h));
    if (!function)
        return false;
    recvMsg.store(function);
    return true;
}

int receiveWaiting(Handle h, std::uint8_t* buffer, std::size_t slot, std::span<Received> out)
{
    // One receive a datagram: Windows has no call for several. WSARecvMsg
    // once a socket asked for destinations, which it tells where asked.
    const LPFN_WSARECVMSG receive = recvMsg.load();
    const Handle sockets[] = {h};
    std::vector<bool> ready;
    // The port each was sent to is the socket's own.
    Endpoint local;
    bool localKnown = false;
    int taken = 0;
    while (static_cast<std::size_t>(taken) < out.size()) {
        const int waiting = waitReadable(sockets, InvalidHandle, 0, ready);
        if (waiting < 0)
            return taken > 0 ? taken : -1;
        if (waiting == 0)
            break;
        Received& r = out[static_cast<std::size_t>(taken)];
        std::uint8_t* slotStart = buffer + static_cast<std::size_t>(taken) * slot;
        std::uint32_t to = 0;
        r.to = {};
        r.size = receive ? receiveMessage(receive, raw(h), slotStart, slot, r.from, to)
                         : receiveFrom(h, slotStart, slot, r.from);
        if (r.size < 0 && lastError() != MessageTooLong)
            return taken > 0 ? taken : -1;  // an error, not a datagram
        ++taken;
        if (r.size < 0 || to == 0)
            continue;
        if (!localKnown && !(localKnown = localEndpoint(h, local)))
            continue;
        r.to = {to, local.port};
    }
    return taken;
}

int wait(std::span<Waited> handles, int timeoutMs)
{
    // WSAPoll takes no invalid socket: those are left out, `at` maps back.
    std::vector<WSAPOLLFD> fds;
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        handles[i].readable = handles[i].writable = false;
        if (handles[i].handle == InvalidHandle)
            continue;
        fds.push_back({raw(handles[i].handle), static_cast<SHORT>(POLLRDNORM | (handles[i].write ? POLLWRNORM : 0)), 0});
        at.push_back(i);
    }
    if (fds.empty()) {
        ::Sleep(timeoutMs < 0 ? INFINITE : static_cast<DWORD>(timeoutMs));  // WSAPoll refuses an empty set
        return 0;
    }
    const int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), timeoutMs < 0 ? -1 : timeoutMs);
    if (r == SOCKET_ERROR)
        return failed(-1);
    int count = 0;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        Waited& w = handles[at[k]];
        w.readable = (fds[k].revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0;
        w.writable = (fds[k].revents & POLLWRNORM) != 0;
        count += w.readable || w.writable;
    }
    return count;
}

// Windows has no pipe that a socket wait can hold, so the wake-up is a pair
// of loopback datagram sockets, and signal() sends the reader one byte from
// the writer. Each is bound for its own use alone (no other socket may share
// its address) and connected to the other: the system drops a datagram to
// the reader from any other sender, so no other program, and no late answer
// to a port used before, can make the handle readable. What came before the
// connect is drained at once, and the reader does not block, so that drain()
// never waits.
namespace {

Socket openExclusiveLoopback()
{
    Socket s(openDatagram(0));
    if (s.valid()) {
        // Where the option is not had (Wine), the connects below still keep
        // other senders out.
        setIntOption(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, 1);
        if (!bind(s.get(), {loopbackAddress(), 0}))
            s.reset();
    }
    return s;
}

}  // namespace

WakeUp::WakeUp()
{
    Socket reader = openExclusiveLoopback();
    Socket writer = openExclusiveLoopback();
    Endpoint readerAt;
    Endpoint writerAt;
    u_long nonBlocking = 1;
    if (!reader.valid() || !writer.valid() || !localEndpoint(reader.get(), readerAt)
        || !localEndpoint(writer.get(), writerAt) || !connect(reader.get(), writerAt)
        || !connect(writer.get(), readerAt) || ::ioctlsocket(raw(reader.get()), FIONBIO, &nonBlocking) != 0)
        return;
    read_ = reader.release();
    write_ = writer.release();
    drain();
}

WakeUp::~WakeUp()
{
    close(read_);
    close(write_);
}

void WakeUp::signal()
{
    const char byte = 1;
    if (write_ != InvalidHandle)
        ::send(raw(write_), &byte, 1, 0);
}

void WakeUp::drain()
{
    // Until nothing is left (10035, would block) or an error; a datagram
    // longer than the buffer is discarded (10040) and the next one read.
    // Bounded all the same.
    char bytes[64];
    for (int i = 0; i < 1024 && read_ != InvalidHandle; ++i) {
        if (::recv(raw(read_), bytes, sizeof bytes, 0) == SOCKET_ERROR && ::WSAGetLastError() != WSAEMSGSIZE)
            break;
    }
}

std::uint32_t inetAddr(const std::string& text)
{
    return hasNul(text) ? AddressNone : ::inet_addr(text.c_str());
}

bool lookupHost(const std::string& name, std::uint32_t& address)
{
    if (hasNul(name) || !started())
        return false;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found)
        return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

bool lookupService(const std::string& name, std::uint16_t& port)
{
    if (hasNul(name) || !started())
        return false;
    // getservbyname's answer lives in storage of the calling thread.
    const servent* found = ::getservbyname(name.c_str(), nullptr);
    if (!found)
        return false;
    port = ::ntohs(static_cast<u_short>(found->s_port));
    return true;
}

std::string hostName()
{
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size) && size > 0)
        return std::string(name, size);
    return "localhost";
}

std::string userName()
{
    wchar_t name[UNLEN + 1] = {};
    DWORD size = UNLEN + 1;
    if (!GetUserNameW(name, &size) || size <= 1)
        return "unknown";
    const int length = static_cast<int>(size) - 1;  // without its terminator
    std::string utf8(static_cast<std::size_t>(WideCharToMultiByte(CP_UTF8, 0, name, length, nullptr, 0, nullptr, nullptr)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, name, length, utf8.data(), static_cast<int>(utf8.size()), nullptr, nullptr);
    return utf8;
}

std::string errorMessage(int number)
{
    return std::string(errorText(number)) + " (" + std::to_string(number) + ")";
}

}  // namespace net
