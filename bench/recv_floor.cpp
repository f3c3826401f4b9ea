// The floor for the command line's listener: a plain blocking recvfrom loop
// on one socket, nothing done with what it receives. Ends at the datagram
// "end" and prints how many it received before it.
//
//   recv-floor PORT

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    const int queue = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(argv[1])));
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::perror("bind");
        return 1;
    }
    static char buffer[8192];
    long count = 0;
    for (;;) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        const ssize_t n = ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (n == 3 && std::memcmp(buffer, "end", 3) == 0)
            break;
        if (n >= 0)
            ++count;
    }
    std::printf("%ld\n", count);
    ::close(s);
    return 0;
}
