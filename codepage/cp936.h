#pragma once

// Code page 936 (GBK), the text of every control, datagram and library call,
// to and from UTF-8. No Qt: the Windows build has no Qt codec for it, so the
// system's own code page tables do the work there (cp936_windows.cpp), and
// iconv does it on Linux (cp936_posix.cpp).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cp936 {

// A byte that starts no character, and a two-byte character cut off at the
// end, become U+FFFD.
std::string toUtf8(std::string_view gbk);
// A character that GBK lacks becomes '?'.
std::string fromUtf8(std::string_view utf8);
// Nothing when the text holds a character that GBK lacks (or is not UTF-8).
std::optional<std::string> fromUtf8Exact(std::string_view utf8);

// The program's arguments (without its name) in UTF-8: on Windows argv is in
// the system's ANSI code page, which may lack the characters given, so they
// are taken from the command line's own UTF-16 text there.
std::vector<std::string> utf8Arguments(int argc, char* argv[]);

// Length in bytes of the UTF-8 character that starts with lead (1 for a
// byte that starts none).
inline std::size_t utf8Length(unsigned char lead)
{
    return lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC2 && lead <= 0xDF ? 2 : 1;
}

}  // namespace cp936
