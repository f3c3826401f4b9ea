// The parts of the socket layer that need no system call: numbers, texts,
// and the Windows Sockets message table.
#include "socket.h"

#include <cstdio>
#include <cstring>

namespace net {

std::string dotted(std::uint32_t address)
{
    const auto* b = reinterpret_cast<const unsigned char*>(&address);
    char text[16];
    std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    return text;
}

// Puts the high byte first in memory whatever the machine's byte order: 50000 is 0xC350 and
// becomes the bytes C3 50. Only the low 16 bits count, so a port outside 0 to 65535 is cut, not
// refused: 65616 becomes 80.
std::uint16_t toNetworkPort(int port)
{
    const unsigned char bytes[2] = {static_cast<unsigned char>((port >> 8) & 0xFF),
                                    static_cast<unsigned char>(port & 0xFF)};
    std::uint16_t value;
    static_assert(sizeof value == sizeof bytes);
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// The reverse of toNetworkPort: the bytes C3 50 give 195 * 256 + 80 = 50000.
int fromNetworkPort(std::uint16_t port)
{
    unsigned char bytes[2];
    std::memcpy(bytes, &port, sizeof bytes);
    return bytes[0] << 8 | bytes[1];
}

// Accepts exactly four decimal numbers from 0 to 255 with single dots between them, and no spaces
// or signs. address is written only on success, with the first number in the lowest byte of
// memory, as dotted() reads it.
bool parseDotted(const std::string& text, std::uint32_t& address)
{
    unsigned char bytes[4];
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        // From the second number on, a dot must come first; the test also steps over it. The
        // length is checked before the character is read, so "1.2" ends here.
        if (part > 0 && (at >= text.size() || text[at++] != '.'))
            return false;
        const std::size_t start = at;
        int value = 0;
        // Stopping at three digits keeps value at 999 or less, so it cannot overflow before the
        // range check.
        while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3)
            value = value * 10 + (text[at++] - '0');
        const std::size_t digits = at - start;
        // A leading zero is refused, since some parsers read such a number as octal: "010" could
        // mean 10 or 8. A plain "0" passes.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return false;
        if (at < text.size() && text[at] >= '0' && text[at] <= '9')
            return false;  // a fourth digit
        bytes[part] = static_cast<unsigned char>(value);
    }
    // Anything after the fourth number, such as a space or another dot, makes the text invalid.
    if (at != text.size())
        return false;
    std::memcpy(&address, bytes, sizeof address);
    return true;
}

std::uint32_t loopbackAddress()
{
    const unsigned char bytes[4] = {127, 0, 0, 1};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// Returns how many of the sockets are readable, or -1 on failure. The wake handle is reported only
// through woken, which may be null, and is not counted: if it alone fires, the result is 0, as
// after a timeout.
int waitReadable(std::span<const Handle> sockets, Handle wake, int timeoutMs, std::vector<bool>& ready, bool* woken)
{
    std::vector<Waited> waits;
    waits.reserve(sockets.size() + 1);
    for (const Handle h : sockets)
        waits.push_back({h});
    // Must stay last: waits[i] then belongs to sockets[i], and back() is the wake handle.
    waits.push_back({wake});  // left out when invalid
    const int r = wait(waits, timeoutMs);
    // Done before the failure return, so ready has one false per socket even when the result is
    // -1.
    ready.assign(sockets.size(), false);
    if (woken)
        *woken = r > 0 && waits.back().readable;
    if (r < 0)
        return -1;
    int count = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        ready[i] = waits[i].readable;
        count += ready[i];
    }
    return count;
}

// A failure to open and a failure to bind look the same to the caller: both give an invalid
// socket, so valid() must be checked.
Socket openBound(Endpoint local)
{
    Socket s(openDatagram(0));
    if (s.valid() && !bind(s.get(), local))
        s.reset();
    return s;
}

// Knows Windows Sockets numbers only; any other, such as a POSIX errno, gives an empty text and
// not null. The texts are literals, so the caller may keep the pointer and must not free it.
const char* errorText(int number)
{
    switch (number) {
    case 10004: return "Interrupted system call.";
    case 10009: return "Bad file number.";
    case 10013: return "Access denied.";
    case 10014: return "Bad address.";
    case 10022: return "Invalid argument.";
    case 10024: return "Too many open files.";
    case 10035: return "Operation would block. ";
    case 10036: return "Operation now in progress.";
    case 10037: return "Operation already in progress.";
    case 10038: return "Socket operation on non-socket.";
    case 10039: return "Destination address required.";
    case 10040: return "Message too long.";
    case 10041: return "Protocol wrong type for socket.";
    case 10042: return "Bad protocol option.";
    case 10043: return "Protocol not supported.";
    case 10044: return "Socket type not supported.";
    case 10045: return "Operation not supported on socket.";
    case 10046: return "Protocol family not supported.";
    case 10047: return "Address family not supported by protocol family.";
    case 10048: return "Address already in use.";
    case 10049: return "Cannot assign requested address.";
    case 10050: return "Network is down.";
    case 10051: return "Network is unreachable.";
    case 10052: return "Net dropped connection or reset.";
    case 10053: return "Software caused connection abort.";
    case 10054: return "Connection reset by peer.";
    case 10055: return "No buffer space available.";
    case 10056: return "Socket is already connected.";
    case 10057: return "Socket is not connected.";
    case 10058: return "Cannot send or receive after socket is closed.";
    case 10059: return "Too many references, cannot splice.";
    case 10060: return "Connection timed out.";
    case 10061: return "Connection refused.";
    case 10062: return "Too many levels of symbolic links.";
    case 10063: return "File name too long.";
    case 10064: return "Host is down.";
    case 10065: return "No route to host.";
    case 10066: return "Directory not empty";
    case 11001: return "Host not found.";
    default: return "";
    }
}

}  // namespace net
