// PermissionRecord: the address text goes in unchanged between fixed fields.
#include "permissionrecord.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string ip(reinterpret_cast<const char*>(data), size);
    const std::string record = PermissionRecord(ip);
    static const std::string head = "65535|";
    static const std::string tail = PermissionRecord("").substr(head.size());
    if (record.size() != head.size() + ip.size() + tail.size())
        std::abort();
    if (record.compare(0, head.size(), head) != 0 || record.compare(head.size(), ip.size(), ip) != 0
        || record.compare(head.size() + ip.size(), tail.size(), tail) != 0)
        std::abort();
    return 0;
}
