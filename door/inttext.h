#pragma once

#include "exception.h"

#include <cstdint>
#include <string>

DECLARE_EXCEPTION(EConvertError, Exception);

// Integer text as the port edit takes it: leading blanks, an optional sign,
// then decimal digits or hex digits after "$", "x", "X", "0x" or "0X".
// Anything else throws EConvertError "'<text>' is not a valid integer value".
std::int32_t StrToInt(const std::string& text);
