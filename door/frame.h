#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The door-open datagram, kept as the controller's documentation gives it:
// one two-character lower-case hex text a byte.
inline constexpr int OpenDoorFrameSize = 36;
extern const std::array<const char*, OpenDoorFrameSize> OpenDoorHex;

using OpenDoorFrame = std::array<std::uint8_t, OpenDoorFrameSize>;

// No validation: only "0"-"9" and "a"-"f" give 0-15 ("A" gives 234).
std::uint8_t HexDigitValue(char ch);
// The byte of the first two characters of text; the caller guarantees two.
std::uint8_t HexPairToByte(std::string_view text);
void BuildOpenDoorFrame(OpenDoorFrame& frame);
