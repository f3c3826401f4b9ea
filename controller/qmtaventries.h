#pragma once

#include "qmtav.h"

#include <cstdint>

// The controller library's three entries as pointers: the ones the window
// imports at load (ImportedEntries), or the ones the console program finds
// at run time (LoadedLibrary). The types carry the library's calling
// convention (QMTAV_CALL), which 32-bit Windows needs said.
struct QmtavEntries {
    using Call = char*(QMTAV_CALL*)(std::int32_t code, const char* text);
    using FreeBuffer = std::int32_t(QMTAV_CALL*)(char* buffer);
    using SetCallback = std::int32_t(QMTAV_CALL*)(QmtavCallback callback);

    Call call = nullptr;
    FreeBuffer freeBuffer = nullptr;
    SetCallback setCallback = nullptr;
};
