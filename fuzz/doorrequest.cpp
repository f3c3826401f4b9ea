// A door-open request's body, any bytes: read or refused with a reason, and
// a target chosen only when the server may send to it.
#include "doorrequest.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const door::AllowList doors = [] {
        door::AllowList list;
        list.add(door::parseAllowedTarget("front=127.0.0.1:65534"));
        list.add(door::parseAllowedTarget("127.0.0.2:7000"));
        return list;
    }();
    const web::DoorChoice choice = web::chooseDoor(std::string_view(reinterpret_cast<const char*>(data), size), doors);
    if (choice.target ? !doors.allows(*choice.target) || !choice.error.empty() : choice.error.empty())
        std::abort();
    return 0;
}
