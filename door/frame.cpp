/*
 * Turns the table of two-character hex texts into the bytes of the door-open datagram, in table
 * order.
 */
#include "frame.h"

const std::array<const char*, OpenDoorFrameSize> OpenDoorHex = {
    "55", "55", "55", "55", "55", "55", "55", "55",
    "55", "55", "55", "55", "55", "55", "55", "55",
    "ff", "ff", "ff", "ff", "ff", "ff", "ff", "ff", "ff", "ff",
    "04", "00", "10", "00", "00", "03", "01", "01", "2c", "41",
};

std::uint8_t HexDigitValue(char ch)
{
    const auto c = static_cast<std::uint8_t>(ch);
    const auto d = static_cast<std::uint8_t>(c - '0');
    if (d < 10)
        return d;
    // Letters count from 'a': 'c' is 99, and 99 - 97 + 10 = 12.
    return static_cast<std::uint8_t>(c - 'a' + 10);
}

std::uint8_t HexPairToByte(std::string_view text)
{
    const std::uint8_t h = HexDigitValue(text[0]);
    const std::uint8_t l = HexDigitValue(text[1]);
    // The first character is the high half: "2c" gives 2 * 16 + 12 = 44.
    return static_cast<std::uint8_t>(h * 16 + l);
}

void BuildOpenDoorFrame(OpenDoorFrame& frame)
{
    for (int i = 0; i < OpenDoorFrameSize; ++i)
        frame[i] = HexPairToByte(OpenDoorHex[i]);
}
