#include "lifetime.h"

#include <windows.h>

#include <atomic>

namespace {

std::atomic<bool> ending{false};
HMODULE held = nullptr;  // written under the service's start/stop lock

HMODULE thisLibrary()
{
    HMODULE self = nullptr;
    // Counts as one more load of this library until FreeLibrary().
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                         reinterpret_cast<LPCWSTR>(&ending), &self);
    return self;
}

}  // namespace

namespace lifetime {

void serviceStarted()
{
    if (!held)
        held = thisLibrary();
}

void serviceStopped()
{
    // The program still holds its own load of the library while it calls
    // into it, so this never unloads the code that is running.
    if (held) {
        ::FreeLibrary(held);
        held = nullptr;
    }
}

bool processEnding() { return ending; }

}  // namespace lifetime

// Runs before the library's static objects are destroyed. reserved is not
// null when the process is ending rather than the library being unloaded.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved)
{
    if (reason == DLL_PROCESS_DETACH && reserved != nullptr)
        ending = true;
    return TRUE;
}
