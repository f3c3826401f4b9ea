#include "platform.h"

#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace testplatform {

int socketOption(net::Handle h, SocketOption option)
{
    if (option == SocketOption::ReusePort)
        return 0;  // Windows has no such option
    const int name = option == SocketOption::Broadcast ? SO_BROADCAST : SO_REUSEADDR;
    int value = -1;
    int size = sizeof value;
    ::getsockopt(static_cast<SOCKET>(h), SOL_SOCKET, name, reinterpret_cast<char*>(&value), &size);
    return value;
}

bool withNoSocketLeft(const std::function<void()>&) { return false; }

// A console program's Ctrl+C goes to every process of its console, the test
// included; Windows has nothing to ask one other process to stop.
bool requestStop(std::int64_t, StopRequest) { return false; }

bool underWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

void* loadedLibraryEntry(const char* name)
{
    const HMODULE library = ::GetModuleHandleW(L"qmtav.dll");
    return library ? reinterpret_cast<void*>(::GetProcAddress(library, name)) : nullptr;
}

int receiveQueueBytes(net::Handle h)
{
    const int reported = net::receiveBuffer(h);
    const long ceiling = receiveQueueCeiling();
    return ceiling > 0 ? int(std::min<long>(reported, 2 * ceiling)) : reported;
}

// Wine shows the Linux file system as drive Z:.
long receiveQueueCeiling()
{
    long ceiling = -1;
    if (!underWine())
        return ceiling;
    if (FILE* f = std::fopen("Z:\\proc\\sys\\net\\core\\rmem_max", "r")) {
        if (std::fscanf(f, "%ld", &ceiling) != 1)
            ceiling = -1;
        std::fclose(f);
    }
    return ceiling;
}

std::int64_t currentThreadId() { return ::GetCurrentThreadId(); }

long threadWakeups(std::int64_t) { return -1; }

long threadCpuMs(std::int64_t) { return -1; }

void setTimeZone(const char* rule)
{
    _putenv_s("TZ", rule);
    _tzset();
}

}  // namespace testplatform
