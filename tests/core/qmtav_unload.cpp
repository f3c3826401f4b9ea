// qmtav_unload LIBRARY: loads the controller library at run time, starts its
// service, and unloads it with the service running. It must return and the
// process end by itself (the test that runs it has a time limit).
#include "library.h"
#include "qmtav.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> reports{0};

extern "C" int32_t QMTAV_CALL count(int32_t, const char*)
{
    ++reports;
    return 0;
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: qmtav_unload LIBRARY\n");
        return 2;
    }
    Library library(argv[1]);
    if (!library.loaded()) {
        std::printf("FAIL: cannot load %s\n", argv[1]);
        return 1;
    }
    const auto entryCall = reinterpret_cast<decltype(&call)>(library.entry("call"));
    const auto entryFree = reinterpret_cast<decltype(&freeBuffer)>(library.entry("freeBuffer"));
    const auto entryCallback = reinterpret_cast<decltype(&setCallback)>(library.entry("setCallback"));
    if (!entryCall || !entryFree || !entryCallback) {
        std::printf("FAIL: an entry is missing\n");
        return 1;
    }
    entryCallback(count);
    entryFree(entryCall(0, ""));
    for (int i = 0; i < 300 && reports == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (reports == 0) {
        std::printf("FAIL: the service never reported\n");
        return 1;
    }
    // The callback is this program's: take it back before the library goes.
    entryCallback(nullptr);
    library.unload();
    std::printf("unloaded with the service running\n");
    return 0;
}
