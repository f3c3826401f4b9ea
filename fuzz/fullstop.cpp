// WithFullStop: the full-stop rule of the error box on any GBK-ish bytes.
#include "errorreport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Whether the message ends in a single-byte character: a byte is the second
// half of a double-byte character when the character before it began with a
// lead byte 81-FE and had a byte to pair with.
bool endsInSingleByte(const std::string& m)
{
    bool pairsWithNext = false;
    bool secondHalf = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto b = static_cast<unsigned char>(m[i]);
        secondHalf = pairsWithNext;
        pairsWithNext = !secondHalf && b >= 0x81 && b <= 0xFE && i + 1 < m.size();
    }
    return !secondHalf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string message(reinterpret_cast<const char*>(data), size);
    const std::string shown = WithFullStop(message);
    const bool keep = message.empty()
        || (endsInSingleByte(message) && static_cast<unsigned char>(message.back()) <= '.');
    if (shown != (keep ? message : message + '.'))
        std::abort();
    return 0;
}
