#include "permissionrecord.h"

std::string PermissionRecord(const std::string& ip)
{
    return "65535|" + ip
        + "|\xD5\xC5\xC8\xFD"  // 张三
          "|1234567890"
          "|2000-01-01 00:00:00"
          "|2030-01-01 23:59:59"
          "|255"
          "|65535"
          "|0"
          "|0";
}
