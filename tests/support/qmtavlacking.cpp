// A controller library that lacks one entry, chosen when it is built
// (QMTAV_LACKS_CALL, QMTAV_LACKS_SETCALLBACK, QMTAV_LACKS_FREEBUFFER): a
// program must refuse it, naming the entry.
#include "qmtav.h"

#ifdef QMTAV_TEST_EXPORT
#define EXPORT QMTAV_TEST_EXPORT
#else
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

#ifndef QMTAV_LACKS_CALL
EXPORT char* call(int32_t, const char*)
{
    return nullptr;
}
#endif

#ifndef QMTAV_LACKS_SETCALLBACK
EXPORT int32_t setCallback(QmtavCallback)
{
    return 0;
}
#endif

#ifndef QMTAV_LACKS_FREEBUFFER
EXPORT int32_t freeBuffer(char*)
{
    return 0;
}
#endif
