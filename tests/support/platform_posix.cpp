#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testplatform {

int socketOption(net::Handle h, SocketOption option)
{
    const int name = option == SocketOption::Broadcast      ? SO_BROADCAST
                     : option == SocketOption::ReuseAddress ? SO_REUSEADDR
                                                            : SO_REUSEPORT;
    int value = -1;
    socklen_t size = sizeof value;
    ::getsockopt(h, SOL_SOCKET, name, &value, &size);
    return value;
}

bool withNoSocketLeft(const std::function<void()>& f)
{
    // With the lowest free descriptor at the limit, the next socket is refused.
    rlimit saved{};
    if (::getrlimit(RLIMIT_NOFILE, &saved) != 0)
        return false;
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (lowestFree < 0)
        return false;
    ::close(lowestFree);
    rlimit low = saved;
    low.rlim_cur = rlim_t(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return false;
    struct Restore {
        rlimit saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{saved};
    f();
    return true;
}

bool requestStop(std::int64_t pid, StopRequest request)
{
    return ::kill(pid_t(pid), request == StopRequest::Interrupt ? SIGINT : SIGTERM) == 0;
}

bool underWine() { return false; }

void* loadedLibraryEntry(const char* name) { return dlsym(RTLD_DEFAULT, name); }

int receiveQueueBytes(net::Handle h) { return net::receiveBuffer(h); }

void setTimeZone(const char* rule)
{
    setenv("TZ", rule, 1);
    tzset();
}

long receiveQueueCeiling()
{
    long ceiling = -1;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &ceiling) != 1)
            ceiling = -1;
        std::fclose(f);
    }
    return ceiling;
}

}  // namespace testplatform
