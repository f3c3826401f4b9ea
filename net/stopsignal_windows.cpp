#include "stopsignal.h"

#include <windows.h>

namespace net {

namespace {

StopSignal* current = nullptr;
// Set when the StopSignal goes: the program has finished what it was doing.
HANDLE finished = nullptr;

// Runs on a thread of its own that the system starts for the event.
BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (current)
            current->request();
        return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (current)
            current->request();
        // The process ends when this returns: give the program its time.
        if (finished)
            WaitForSingleObject(finished, 4000);
        return TRUE;
    default:
        return FALSE;
    }
}

}  // namespace

StopSignal::StopSignal(bool consoleEvents)
    : consoleEvents_(consoleEvents)
{
    if (!consoleEvents_)
        return;
    finished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    current = this;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

StopSignal::~StopSignal()
{
    if (!consoleEvents_)
        return;
    current = nullptr;
    if (finished)
        SetEvent(finished);
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
}

void StopSignal::request()
{
    requested_.store(true, std::memory_order_release);
    wake_.signal();
}

}  // namespace net
