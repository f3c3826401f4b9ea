/*
 * Answers the tests' questions about sockets, signals, threads and the time zone with POSIX calls,
 * and reads the remaining figures from /proc. The id that currentThreadId() gives is what
 * threadWakeups() and threadCpuMs() take, and it leads somewhere only within the same process.
 * withNoSocketLeft() and setTimeZone() act on the whole process, and only the first puts back what
 * it changed.
 */
#include "platform.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace testplatform {

int socketOption(net::Handle h, SocketOption option)
{
    const int name = option == SocketOption::Broadcast      ? SO_BROADCAST
                     : option == SocketOption::ReuseAddress ? SO_REUSEADDR
                                                            : SO_REUSEPORT;
    // Stays -1 when getsockopt() fails, which tells a failure from an option that is off (0).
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
    // If descriptors 0 to 6 are open, lowestFree is 7, and a soft limit of 7 allows only numbers
    // below 7, all taken.
    low.rlim_cur = rlim_t(lowestFree);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
        return false;
    // A destructor puts the limit back even when f() throws.
    struct Restore {
        rlimit saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{saved};
    f();
    return true;
}

bool requestStop(std::int64_t pid, StopRequest request)
{
    // True means the signal was sent, not that the process has ended.
    return ::kill(pid_t(pid), request == StopRequest::Interrupt ? SIGINT : SIGTERM) == 0;
}

bool underWine() { return false; }

void* loadedLibraryEntry(const char* name) { return dlsym(RTLD_DEFAULT, name); }

int receiveQueueBytes(net::Handle h) { return net::receiveBuffer(h); }

void setTimeZone(const char* rule)
{
    setenv("TZ", rule, 1);
    // Makes the C library take up the new TZ at once; localtime_r() need not look at it again by
    // itself.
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

std::int64_t currentThreadId()
{
    // The kernel's id rather than pthread_self(), because it names the thread's folder in
    // /proc/self/task.
    return ::syscall(SYS_gettid);
}

long threadWakeups(std::int64_t threadId)
{
    // Remains -1 if the thread has ended, since its folder is then gone.
    long wakeups = -1;
    const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/status";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &wakeups) == 1)
                break;
        std::fclose(f);
    }
    return wakeups;
}

long threadCpuMs(std::int64_t threadId)
{
    long ms = -1;
    const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/stat";
    if (FILE* f = std::fopen(path.c_str(), "r")) {
        // After the name in parentheses (which may hold anything): fields 3
        // to 15, the last two the user and system time in ticks.
        char line[1024];
        const char* rest = std::fgets(line, sizeof line, f) ? std::strrchr(line, ')') : nullptr;
        unsigned long user = 0, system = 0;
        // Multiplying before dividing keeps fractions of a second: at 100 ticks a second, 7 user
        // and 3 system ticks give 10 * 1000 / 100 = 100 ms.
        if (rest && std::sscanf(rest + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
            ms = static_cast<long>((user + system) * 1000 / static_cast<unsigned long>(::sysconf(_SC_CLK_TCK)));
        std::fclose(f);
    }
    return ms;
}

}  // namespace testplatform
