#include "platform.h"

#include <winsock2.h>
#include <windows.h>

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

}  // namespace testplatform
