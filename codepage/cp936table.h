#pragma once

// Code page 936 (GBK) as Windows has it, in the form ICU's windows-936
// converter gives (cp936table.cpp, made by scripts/cp936-table.sh; every
// code is put to ICU one at a time there). The helper takes both directions
// from it on every system, so that no system's own tables can differ.
//
// Bytes 0x00..0x7F are ASCII; 0x80 and 0xFF are one-byte characters of their
// own; 0x81..0xFE lead a pair with a trail byte 0x40..0xFE other than 0x7F.
// Every such pair has a character (the user-defined areas the Private Use
// Area's). From Unicode, each character goes back to the code that gives it,
// and no other character has one.

#include <cstddef>
#include <cstdint>

namespace cp936::table {

inline constexpr int LeadCount = 0x7E;   // 0x81..0xFE
inline constexpr int TrailCount = 190;   // 0x40..0xFE without 0x7F
inline constexpr std::uint16_t RunFlag = 0x8000;

extern const char16_t Byte80;
extern const char16_t ByteFF;
// For each lead byte in turn, its TrailCount characters as segments: a run
// of characters that follow each other in Unicode, RunFlag | count then the
// first; or a list, count then each one. U+FFFD marks a pair that has none.
extern const std::uint16_t Pairs[];
extern const std::size_t PairWords;

}  // namespace cp936::table
