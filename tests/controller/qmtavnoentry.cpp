// A libqmtav.so that lacks freeBuffer: the program must refuse to start
// against it.
#include "qmtav.h"

extern "C" __attribute__((visibility("default"))) char* call(int32_t, const char*)
{
    return nullptr;
}

extern "C" __attribute__((visibility("default"))) int32_t setCallback(QmtavCallback)
{
    return 0;
}
