#pragma once

#include "exception.h"

#include <string>

DECLARE_EXCEPTION(EPermissionRecordError, Exception);

// The sample permission record sent with command 11, for the controller at
// ip (GBK text, used as typed): ten fields joined by '|', one record on one
// line. An ip that would change that shape, with a '|' byte, a line break or
// a NUL in it, raises EPermissionRecordError; any other text goes in as it
// is, for the library to judge.
std::string PermissionRecord(const std::string& ip);
