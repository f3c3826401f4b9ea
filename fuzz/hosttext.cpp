// The host text: which texts are taken as dotted addresses, which are looked
// up by name, and what comes of each. The name lookup is a stand-in, so no
// input ever reaches the system resolver.
#include "udpsocket.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Lookup {
    bool called = false;
    std::string name;
    bool found = false;
    std::uint32_t address = 0;
} lookup;

bool standIn(const std::string& name, std::uint32_t& address)
{
    lookup.called = true;
    lookup.name = name;
    if (lookup.found)
        address = lookup.address;
    return lookup.found;
}

}  // namespace

// Input: one byte saying whether the name is found, four bytes of the
// address it is found at, then the host text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5)
        return 0;
    lookup = {};
    lookup.found = data[0] & 1;
    std::memcpy(&lookup.address, data + 1, 4);
    const std::string host(reinterpret_cast<const char*>(data + 5), size - 5);

    const std::uint32_t address = ResolveHost(host, standIn);

    if (host.empty()) {
        if (lookup.called || address != 0)
            std::abort();
    } else if (host[0] >= '0' && host[0] <= '9') {
        // Never a name; and a NUL ends nothing: "127.0.0.1\0x" is no address.
        const bool nul = host.find('\0') != std::string::npos;
        if (lookup.called || address != (nul ? INADDR_NONE : ::inet_addr(host.c_str())))
            std::abort();
    } else {
        if (!lookup.called || lookup.name != host)
            std::abort();
        if (address != (lookup.found ? lookup.address : INADDR_NONE))
            std::abort();
    }
    return 0;
}
