#include "qmtav.h"

#include <cstdlib>
#include <cstring>

#define QMTAV_EXPORT __attribute__((visibility("default")))

namespace {
char* owned(const char* text)
{
    return strdup(text);
}
}  // namespace

extern "C" {

QMTAV_EXPORT char* call(int32_t code, const char*)
{
    switch (code) {
    case 0: return owned("service started");
    case 1: return owned("service stopped");
    default: return owned("unknown command");
    }
}

QMTAV_EXPORT int32_t freeBuffer(char* buffer)
{
    std::free(buffer);
    return 0;
}

QMTAV_EXPORT int32_t setCallback(QmtavCallback)
{
    return 0;
}
}
