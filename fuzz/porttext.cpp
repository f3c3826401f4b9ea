// The port text: StrToInt and ResolvePort, against the integer grammar
// written out a second way.
#include "inttext.h"
#include "socket.h"
#include "udpsocket.h"

#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

// False for an empty string, so a lone sign or a lone prefix is no number.
bool allOf(const std::string& s, bool hex)
{
    for (const char c : s) {
        const bool ok = hex ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))
                            : (c >= '0' && c <= '9');
        if (!ok)
            return false;
    }
    return !s.empty();
}

// Works in stages: leading blanks, one sign, one hex prefix, then digits only, so a trailing blank
// or a second sign gives nothing.
std::optional<std::int32_t> expected(const std::string& text)
{
    // For a text of blanks only the search gives npos; the minimum turns that into the size, and s
    // is empty.
    std::string s = text.substr(std::min(text.find_first_not_of(' '), text.size()));
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    bool hex = false;
    for (const char* prefix : {"$", "x", "X", "0x", "0X"}) {
        const std::string p = prefix;
        if (s.compare(0, p.size(), p) == 0) {
            hex = true;
            s.erase(0, p.size());
            break;
        }
    }
    if (!allOf(s, hex))
        return std::nullopt;
    // Keeps the last digit, so "000" becomes "0". The size is at least 1 here, since allOf refused
    // an empty string.
    s.erase(0, std::min(s.find_first_not_of('0'), s.size() - 1));
    // Counted after the zeros are gone; ten decimal digits at most also keep strtoull from
    // overflowing.
    if (s.size() > (hex ? 8u : 10u))
        return std::nullopt;
    const unsigned long long v = std::strtoull(s.c_str(), nullptr, hex ? 16 : 10);
    // Hex may fill all 32 bits, so "$FFFFFFFF" gives -1; decimal reaches 2147483648 only with a
    // minus.
    if (!hex && v > (negative ? 0x80000000ull : 0x7FFFFFFFull))
        return std::nullopt;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(negative ? 0 - v : v));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    std::optional<std::int32_t> value;
    try {
        value = StrToInt(text);
    } catch (const EConvertError& e) {
        if (e.message() != "'" + text + "' is not a valid integer value")
            std::abort();
    }
    if (value != expected(text))
        std::abort();

    std::uint16_t service = 0;
    const bool named = !text.empty() && net::lookupService(text, service);
    try {
        const std::uint16_t port = ResolvePort(text);
        if (text.empty())
            return port == 0 ? 0 : (std::abort(), 0);
        // A service name wins over the number; otherwise the low 16 bits count, so "65537" gives
        // port 1 and "-1" gives 65535.
        if (port != htons(named ? service : static_cast<std::uint16_t>(*value & 0xFFFF)))
            std::abort();
    } catch (const EConvertError&) {
        // Refusal is right only for a non-empty text that is neither a known service nor an
        // integer.
        if (text.empty() || named || value)
            std::abort();
    }
    return 0;
}
