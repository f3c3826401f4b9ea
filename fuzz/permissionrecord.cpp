// PermissionRecord: the address text goes in unchanged between fixed fields,
// or is refused when it would change the record's shape.
#include "permissionrecord.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string ip(reinterpret_cast<const char*>(data), size);
    const bool reshapes = ip.find_first_of(std::string("|\r\n\0", 4)) != std::string::npos;
    std::string record;
    try {
        record = PermissionRecord(ip);
    } catch (const EPermissionRecordError&) {
        if (!reshapes)
            std::abort();
        return 0;
    }
    if (reshapes)
        std::abort();
    static const std::string head = "65535|";
    static const std::string tail = PermissionRecord("").substr(head.size());
    if (record.size() != head.size() + ip.size() + tail.size())
        std::abort();
    if (record.compare(0, head.size(), head) != 0 || record.compare(head.size(), ip.size(), ip) != 0
        || record.compare(head.size() + ip.size(), tail.size(), tail) != 0)
        std::abort();
    return 0;
}
