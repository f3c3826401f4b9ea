/* The controller library's entries, as the program imports them by name.
 * Texts are NUL-terminated GBK. A text returned by call() stays the
 * library's until it is handed back to freeBuffer(); a text passed to the
 * callback is the library's and is only valid during the call. */
#ifndef QMTAV_H
#define QMTAV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*QmtavCallback)(int32_t value, const char* text);

char* call(int32_t code, const char* text);
int32_t freeBuffer(char* buffer);
int32_t setCallback(QmtavCallback callback);

#ifdef __cplusplus
}
#endif

#endif
