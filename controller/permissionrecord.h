#pragma once

#include <string>

// The sample permission record sent with command 11, for the controller at
// ip (GBK text, used as typed): ten fields joined by '|'.
std::string PermissionRecord(const std::string& ip);
