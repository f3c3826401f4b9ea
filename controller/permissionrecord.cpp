#include "permissionrecord.h"

std::string PermissionRecord(const std::string& ip)
{
    // Byte by byte: a reader of the record splits it at every '|' byte, the
    // second byte of a GBK character included.
    if (ip.find_first_of(std::string("|\r\n\0", 4)) != std::string::npos)
        throw EPermissionRecordError(
            "The controller address cannot contain '|', a line break or a NUL character.");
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
