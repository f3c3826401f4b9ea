// Sends numbered report datagrams ("<prefix><n>", n from 0) to a port on
// 127.0.0.1, as fast as it can or at a steady rate. Loopback only, and
// bounded in count and in time.
//
//   report-sender PORT COUNT [RATE_PER_SECOND [PREFIX]]     (RATE 0: unpaced)

#include "socket.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

int main(int argc, char* argv[])
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT [RATE [PREFIX]]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::min(std::atol(argv[2]), 10'000'000L);
    const double rate = argc > 3 ? std::atof(argv[3]) : 0.0;
    const std::string prefix = argc > 4 ? argv[4] : "r";
    constexpr auto TimeLimit = std::chrono::seconds(300);

    const net::Handle h = net::openDatagram(0);
    const net::Endpoint to{net::inetAddr("127.0.0.1"), net::toNetworkPort(port)};
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    long sent = 0, failed = 0;
    for (long i = 0; i < count; ++i) {
        if (rate > 0) {
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(double(i) / rate));
            std::this_thread::sleep_until(due);
        }
        if (Clock::now() - start > TimeLimit)
            break;
        const std::string text = prefix + std::to_string(i);
        if (net::sendTo(h, text.data(), int(text.size()), to) < 0)
            ++failed;
        else
            ++sent;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::fprintf(stderr, "sender: %ld sent, %ld failed, %.3f s, %.0f/s\n", sent, failed, seconds,
                 sent / seconds);
    net::close(h);
    return 0;
}
