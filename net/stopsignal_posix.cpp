#include "stopsignal.h"

#include <csignal>

namespace net {

namespace {

StopSignal* current = nullptr;

// Only an atomic store and a write to a pipe: both safe in a handler.
extern "C" void onStopSignal(int)
{
    if (current)
        current->request();
}

void setHandler(int signal, void (*handler)(int))
{
    struct sigaction action{};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

StopSignal::StopSignal(bool consoleEvents)
    : consoleEvents_(consoleEvents)
{
    if (!consoleEvents_)
        return;
    current = this;
    setHandler(SIGINT, onStopSignal);
    setHandler(SIGTERM, onStopSignal);
}

StopSignal::~StopSignal()
{
    if (!consoleEvents_)
        return;
    setHandler(SIGINT, SIG_DFL);
    setHandler(SIGTERM, SIG_DFL);
    current = nullptr;
}

void StopSignal::request()
{
    requested_.store(true, std::memory_order_release);
    wake_.signal();
}

}  // namespace net
