// HexDigitValue and HexPairToByte: the 8-bit arithmetic on any character.
#include "frame.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

int digit(unsigned char c)
{
    // Modulo-256 sums and differences: below '0' and above '9' wrap.
    const int d = (c - 0x30 + 256) % 256;
    return d < 10 ? d : (c - 0x61 + 10 + 256) % 256;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (HexDigitValue(static_cast<char>(data[0])) != digit(data[0]))
        std::abort();
    if (size < 2)  // the caller guarantees two characters
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (HexPairToByte(text) != (digit(data[0]) * 16 + digit(data[1])) % 256)
        std::abort();
    return 0;
}
