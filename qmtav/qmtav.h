/* The controller library's entries, as the program imports them by name.
 * Texts are NUL-terminated GBK. A text returned by call() stays the
 * library's until it is handed back to freeBuffer(); a text passed to the
 * callback is the library's and is only valid during the call. */
#ifndef QMTAV_H
#define QMTAV_H

#include <stdint.h>

/* The entries and the callback use the C calling convention, in which the
 * caller removes the arguments: on Windows the build sets QMTAV_CALL to
 * __cdecl so that it is explicit there (32-bit Windows has others). */
#ifndef QMTAV_CALL
#define QMTAV_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t(QMTAV_CALL* QmtavCallback)(int32_t value, const char* text);

char* QMTAV_CALL call(int32_t code, const char* text);
int32_t QMTAV_CALL freeBuffer(char* buffer);
int32_t QMTAV_CALL setCallback(QmtavCallback callback);

#ifdef __cplusplus
}
#endif

#endif
