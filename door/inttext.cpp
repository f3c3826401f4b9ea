/*
 * Converts integer text to a signed 32-bit number. parse() skips blanks, reads the sign and the
 * hex prefix, then gathers digits in 64 bits, and StrToInt() turns its false into the exception.
 */
#include "inttext.h"

#include <cstddef>

namespace {

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse(const std::string& s, std::int32_t& out)
{
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';

    bool hex = false;
    if (i < s.size() && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // Refuses an empty text and a sign or prefix with no digits after it, such as "-" or "0x".
    if (i == s.size())
        return false;

    // Hex takes up to 32 bits and wraps into the signed range; decimal must
    // fit the signed 32-bit range with its sign.
    std::uint64_t value = 0;
    for (; i < s.size(); ++i) {
        const int digit = hex ? hexValue(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (digit < 0)
            return false;
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(digit);
        // Checked after each digit, so value stays within 32 bits and the next multiplication
        // cannot overflow 64. Decimal may reach 0x80000000 here because -2147483648 needs it;
        // without the minus sign the test after the loop refuses it.
        if (value > (hex ? 0xFFFFFFFFull : 0x80000000ull))
            return false;
    }
    if (!hex && !negative && value > 0x7FFFFFFFull)
        return false;
    // Negating in unsigned arithmetic is well defined: for "-1" the low 32 bits are 0xFFFFFFFF,
    // which become -1.
    const auto bits = static_cast<std::uint32_t>(negative ? 0 - value : value);
    out = static_cast<std::int32_t>(bits);
    return true;
}

}  // namespace

std::int32_t StrToInt(const std::string& text)
{
    std::int32_t value = 0;
    if (!parse(text, value))
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}
