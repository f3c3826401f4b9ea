// Drives our stand-in library through every command, for a run under
// valgrind: the service is started, reports, is stopped, started again and
// left running at exit, as the program leaves it. Exits non-zero when the
// library misbehaves.
#include "qmtav.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::mutex mutex;
std::condition_variable pushed;
int pushes = 0;

int32_t count(int32_t, const char* text)
{
    std::lock_guard lock(mutex);
    pushes += text != nullptr && std::strlen(text) > 0;
    pushed.notify_all();
    return 0;
}

bool waitForPushes(int n)
{
    std::unique_lock lock(mutex);
    return pushed.wait_for(lock, std::chrono::seconds(30), [n] { return pushes >= n; });
}

bool answered(int32_t code, const char* text)
{
    char* answer = call(code, text);
    const bool ok = answer != nullptr && answer[0] != '\0';
    return freeBuffer(answer) == 0 && ok;
}

}  // namespace

int main()
{
    const char* const sample = "65535|192.168.0.111|\xD5\xC5\xC8\xFD|1234567890|2000-01-01 00:00:00"
                               "|2030-01-01 23:59:59|255|65535|0|0";
    bool ok = setCallback(count) == 0;
    ok = answered(0, "") && ok;
    ok = waitForPushes(2) && ok;
    ok = answered(11, sample) && answered(11, "1|2") && answered(11, nullptr) && answered(2, "") && answered(7, "") && ok;
    ok = waitForPushes(3) && ok;
    ok = freeBuffer(nullptr) == 0 && ok;
    setCallback(nullptr);
    ok = answered(1, "") && answered(1, "") && ok;
    setCallback(count);
    ok = answered(0, "") && ok;
    int seen = 0;
    {
        std::lock_guard lock(mutex);
        seen = pushes;
    }
    ok = waitForPushes(seen + 1) && ok;
    // The service stays running into the exit; only our callback, whose
    // state ends with main, is withdrawn.
    setCallback(nullptr);
    if (!ok)
        std::fprintf(stderr, "the stand-in library misbehaved\n");
    return ok ? 0 : 1;
}
