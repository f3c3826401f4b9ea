// errno numbers to Windows Sockets numbers and back (POSIX only: Windows
// gives the latter itself).
#include "socket.h"

#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace net {

namespace {

// errno and the Windows Sockets number for the same failure.
struct Pair {
    int code;
    int number;
};
constexpr Pair pairs[] = {
    {EINTR, 10004},
    {EBADF, 10009},
    {EACCES, 10013},
    {EFAULT, 10014},
    {EINVAL, 10022},
    {EMFILE, 10024},
    {EWOULDBLOCK, 10035},
    {EINPROGRESS, 10036},
    {EALREADY, 10037},
    {ENOTSOCK, 10038},
    {EDESTADDRREQ, 10039},
    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},
    {ENOPROTOOPT, 10042},
    {EPROTONOSUPPORT, 10043},
    {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},
    {EPFNOSUPPORT, 10046},
    {EAFNOSUPPORT, 10047},
    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049},
    {ENETDOWN, 10050},
    {ENETUNREACH, 10051},
    {ENETRESET, 10052},
    {ECONNABORTED, 10053},
    {ECONNRESET, 10054},
    {ENOBUFS, 10055},
    {EISCONN, 10056},
    {ENOTCONN, 10057},
    {ESHUTDOWN, 10058},
    {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},
    {ECONNREFUSED, 10061},
    {ELOOP, 10062},
    {ENAMETOOLONG, 10063},
    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
    {ENOTEMPTY, 10066},
};

}  // namespace

int fromSystemError(int code)
{
    for (const Pair& p : pairs)
        if (p.code == code)
            return p.number;
    return code;
}

std::string errorMessage(int number)
{
    // No errno says that a name has no address: the resolver's own words.
    if (number == 11001)
        return gai_strerror(EAI_NONAME);
    int code = number;
    for (const Pair& p : pairs)
        if (p.number == number)
            code = p.code;
    return std::string(std::strerror(code)) + " (errno " + std::to_string(code) + ")";
}

}  // namespace net
