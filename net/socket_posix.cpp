// The socket layer over POSIX sockets.
#include "socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace net {

namespace {

// The number that lastError() returns, one for each thread, so that a failure in one thread does
// not overwrite another's. Success does not reset it to 0: it has a meaning only right after a
// call that reported failure.
thread_local int lastNumber = 0;

// Translates errno and hands the caller's own failure value back, so that a call can record and
// return in one expression. It must run before anything else that can change errno.
template <typename T>
T failed(T result)
{
    lastNumber = fromSystemError(errno);
    return result;
}

sockaddr_in toSockaddr(Endpoint e)
{
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = e.port;
    sa.sin_addr.s_addr = e.address;
    return sa;
}

// The address 0.0.0.0 and port 0 name no peer. Windows refuses them as a
// destination; Linux would deliver them to this machine. Refused here alike.
constexpr int AddressNotAvailable = 10049;

bool namesNoPeer(Endpoint to)
{
    if (to.address != 0 && to.port != 0)
        return false;
    lastNumber = AddressNotAvailable;
    return true;
}

bool hasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

}  // namespace

int lastError() { return lastNumber; }

Handle openDatagram(int protocol)
{
    const Handle h = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
    return h < 0 ? failed(InvalidHandle) : h;
}

void close(Handle h)
{
    if (h != InvalidHandle)
        ::close(h);
}

int shutdown(Handle h, int how)
{
    const int r = ::shutdown(h, how);
    return r < 0 ? failed(r) : r;
}

bool connect(Handle h, Endpoint to)
{
    if (namesNoPeer(to))
        return false;
    const sockaddr_in sa = toSockaddr(to);
    // failed(false) runs only when the system call did not return 0, while errno is still its own.
    return ::connect(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || failed(false);
}

int send(Handle h, const void* data, int length, int flags)
{
    // The value is not used: reading SO_ERROR is what clears it.
    int pending = 0;
    socklen_t size = sizeof pending;
    ::getsockopt(h, SOL_SOCKET, SO_ERROR, &pending, &size);
    // With MSG_NOSIGNAL a broken pipe comes back as an error, not as SIGPIPE, which by default
    // ends the process.
    const ssize_t r = ::send(h, data, static_cast<std::size_t>(length), flags | MSG_NOSIGNAL);
    return r < 0 ? failed(-1) : static_cast<int>(r);
}

int sendTo(Handle h, const void* data, int length, Endpoint to)
{
    if (namesNoPeer(to))
        return -1;
    const sockaddr_in sa = toSockaddr(to);
    const ssize_t r = ::sendto(h, data, static_cast<std::size_t>(length), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    return r < 0 ? failed(-1) : static_cast<int>(r);
}

bool bind(Handle h, Endpoint local)
{
    const sockaddr_in sa = toSockaddr(local);
    return ::bind(h, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0 || failed(false);
}

bool localEndpoint(Handle h, Endpoint& local)
{
    sockaddr_in sa{};
    socklen_t size = sizeof sa;
    if (::getsockname(h, reinterpret_cast<sockaddr*>(&sa), &size) != 0)
        return failed(false);
    local = {sa.sin_addr.s_addr, sa.sin_port};
    return true;
}

bool setIntOption(Handle h, int level, int option, int value)
{
    return ::setsockopt(h, level, option, &value, sizeof value) == 0 || failed(false);
}

// The second request is made only when the first is refused. The result can then be true while
// lastError() still holds the first one's number.
bool setReceiveBuffer(Handle h, int bytes)
{
    // SO_RCVBUFFORCE passes the system's ceiling where we may (root);
    // elsewhere SO_RCVBUF takes what the ceiling allows.
    return setIntOption(h, SOL_SOCKET, SO_RCVBUFFORCE, bytes)
        || setIntOption(h, SOL_SOCKET, SO_RCVBUF, bytes);
}

bool setBroadcast(Handle h, int value)
{
    return setIntOption(h, SOL_SOCKET, SO_BROADCAST, value);
}

int receiveBuffer(Handle h)
{
    int value = 0;
    socklen_t size = sizeof value;
    return ::getsockopt(h, SOL_SOCKET, SO_RCVBUF, &value, &size) == 0 ? value : failed(-1);
}

long receiveFrom(Handle h, void* buffer, std::size_t capacity, Endpoint& from)
{
    sockaddr_in sa{};
    iovec iov{buffer, capacity};
    msghdr msg{};
    msg.msg_name = &sa;
    msg.msg_namelen = sizeof sa;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    const ssize_t r = ::recvmsg(h, &msg, 0);
    if (r < 0)
        return failed(-1L);
    // recvmsg() counts a cut datagram as a success, and only this flag tells: 1500 bytes into a
    // buffer of 512 would give 512. On this path `from` keeps its old value.
    if (msg.msg_flags & MSG_TRUNC) {
        lastNumber = 10040;
        return -1;
    }
    from = {sa.sin_addr.s_addr, sa.sin_port};
    return static_cast<long>(r);
}

bool askDestination(Handle h)
{
    return setIntOption(h, IPPROTO_IP, IP_PKTINFO, 1);
}

namespace {

// The address of a datagram's IP_PKTINFO, if the system gave one.
bool destinationOf(msghdr& header, std::uint32_t& address)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            // Copied out, because the data of a control message need not be aligned for the
            // structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            // The destination in the packet's header: for a broadcast, the broadcast address.
            address = info.ipi_addr.s_addr;
            return true;
        }
    return false;
}

}  // namespace

int receiveWaiting(Handle h, std::uint8_t* buffer, std::size_t slot, std::span<Received> out)
{
    constexpr std::size_t Batch = 64;
    // One call takes at most 64: with 200 entries in `out`, the rest stay queued for the next
    // call.
    const std::size_t n = std::min(out.size(), Batch);
    mmsghdr msgs[Batch];
    iovec iovs[Batch];
    sockaddr_in names[Batch];
    // Room for an IP_PKTINFO, aligned as control messages are.
    union Control {
        char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
        cmsghdr align;
    };
    Control controls[Batch];
    // Each message gets its own name and control room. The lengths are set anew for each call
    // because the system overwrites them with what it used.
    for (std::size_t i = 0; i < n; ++i) {
        iovs[i] = {buffer + i * slot, slot};
        names[i] = {};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &names[i];
        msgs[i].msg_hdr.msg_namelen = sizeof names[i];
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof controls[i].bytes;
    }
    int r;
    do {
        r = ::recvmmsg(h, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
    } while (r < 0 && errno == EINTR);
    // An empty queue is no error: the answer is 0 and lastError() stays as it was.
    if (r < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : failed(-1);
    // The port each was sent to is the socket's own.
    Endpoint local;
    bool localKnown = false;
    for (int i = 0; i < r; ++i) {
        out[i].from = {names[i].sin_addr.s_addr, names[i].sin_port};
        // A datagram that was cut still counts in the result and keeps its place in `out`;
        // lastError() is not set for it.
        out[i].size = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? -1L : static_cast<long>(msgs[i].msg_len);
        out[i].to = {};
        std::uint32_t address = 0;
        if (!destinationOf(msgs[i].msg_hdr, address))
            continue;
        // The assignment is meant: the socket's port is asked for once, at the first datagram that
        // has a destination. If that fails, `to` stays zero and the next such datagram asks again.
        if (!localKnown && !(localKnown = localEndpoint(h, local)))
            continue;
        out[i].to = {address, local.port};
    }
    return r;
}

int wait(std::span<Waited> handles, int timeoutMs)
{
    std::vector<pollfd> fds;
    for (Waited& w : handles) {
        w.readable = w.writable = false;
        // poll() passes over a negative descriptor: the indexes stay aligned.
        fds.push_back({w.handle, static_cast<short>(POLLIN | (w.write ? POLLOUT : 0)), 0});
    }
    int r;
    do {
        // A signal does not end the wait by itself; a handler that calls WakeUp::signal() does,
        // through the pipe.
        r = ::poll(fds.data(), fds.size(), timeoutMs);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return failed(-1);
    int count = 0;
    for (std::size_t i = 0; i < handles.size(); ++i) {
        // poll() reports errors and hang-ups unasked. Were they not counted here, it would return
        // at once and the caller would find nothing ready.
        handles[i].readable = (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
        handles[i].writable = (fds[i].revents & POLLOUT) != 0;
        count += handles[i].readable || handles[i].writable;
    }
    return count;
}

// A pipe: nothing but this program can write to it.
WakeUp::WakeUp()
{
    int fds[2];
    // Neither end blocks, so signal() cannot hang on a full pipe. If this fails, both handles stay
    // invalid and wait() passes over them.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
        read_ = fds[0];
        write_ = fds[1];
    }
}

WakeUp::~WakeUp()
{
    close(read_);
    close(write_);
}

void WakeUp::signal()
{
    const char byte = 1;
    // The result can be ignored: a full pipe is already readable.
    [[maybe_unused]] const ssize_t r = ::write(write_, &byte, 1);
}

void WakeUp::drain()
{
    // Non-blocking: ends where the pipe is empty (bounded all the same).
    char bytes[64];
    // At most 1024 reads of 64 bytes, 65536 signals.
    for (int i = 0; i < 1024 && read_ != InvalidHandle && ::read(read_, bytes, sizeof bytes) > 0; ++i) {
    }
}

std::uint32_t inetAddr(const std::string& text)
{
    return hasNul(text) ? INADDR_NONE : ::inet_addr(text.c_str());
}

bool lookupHost(const std::string& name, std::uint32_t& address)
{
    if (hasNul(name))
        return false;
    addrinfo hints{};
    // IPv4 only, which is what makes the cast to sockaddr_in below valid.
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
    if (hasNul(name))
        return false;
    servent entry{};
    servent* found = nullptr;
    char scratch[4096];
    // An unknown name can give 0 with `found` null, so both are checked.
    if (::getservbyname_r(name.c_str(), nullptr, &entry, scratch, sizeof scratch, &found) != 0
        || !found)
        return false;
    // s_port is an int holding a port in network order: for port 80 a little-endian machine has
    // 0x5000 here.
    port = ntohs(static_cast<std::uint16_t>(found->s_port));
    return true;
}

std::string hostName()
{
    char name[256] = {};
    // The last byte is kept back, so a name that was cut still ends in a NUL.
    if (gethostname(name, sizeof name - 1) == 0 && name[0] != '\0')
        return name;
    return "localhost";
}

std::string userName()
{
    const uid_t uid = ::geteuid();
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> scratch(16384);
    // pw_name points into scratch; the return copies it before scratch goes.
    if (::getpwuid_r(uid, &entry, scratch.data(), scratch.size(), &found) == 0 && found && found->pw_name[0] != '\0')
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

}  // namespace net
