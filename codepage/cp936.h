#pragma once

// Code page 936 (GBK), the text of every control, datagram and library call,
// to and from UTF-8, exactly as Windows converts it, on every system: one
// table made from ICU's windows-936 converter (cp936table.h) serves both
// directions everywhere. No Qt: the Windows build has no Qt codec for it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cp936 {

// 0x80 is U+20AC and 0xFF U+F8F5, as in Windows. A lead byte (0x81..0xFE)
// with no trail byte after it (0x40..0xFE but 0x7F), and one cut off at the
// end, become U+FFFD, and the byte after it counts on its own. Every pair
// has a character (none is unassigned; the table would give U+FFFD).
std::string toUtf8(std::string_view gbk);
// A character that GBK lacks becomes '?', as does each ill-formed part of
// the UTF-8 (the longest start of a sequence). No look-alikes.
std::string fromUtf8(std::string_view utf8);
// Nothing when the text holds a character that GBK lacks (or is not UTF-8).
std::optional<std::string> fromUtf8Exact(std::string_view utf8);

// The program's arguments (without its name) in UTF-8: on Windows argv is in
// the system's ANSI code page, which may lack the characters given, so they
// are taken from the command line's own UTF-16 text there.
std::vector<std::string> utf8Arguments(int argc, char* argv[]);

// Whether the text is well-formed UTF-8 (no overlong form, surrogate or
// character above U+10FFFF; nothing cut short).
bool wellFormedUtf8(std::string_view utf8);

// Length in bytes of the UTF-8 character that starts with lead (1 for a
// byte that starts none).
inline std::size_t utf8Length(unsigned char lead)
{
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
}

}  // namespace cp936
