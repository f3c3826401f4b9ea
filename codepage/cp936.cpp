// Code page 936 (GBK) to and from UTF-8 through the one table of
// cp936table.cpp, the same on every system: the systems' own converters
// differ (glibc's CP936 refuses codes Windows maps, Wine's tables are not
// Windows' own).
#include "cp936.h"

#include "cp936table.h"

#include <array>
#include <vector>

namespace cp936 {

namespace {

using table::LeadCount;
using table::TrailCount;

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr int NotTrail = -1;

bool isLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }

// The trail byte's place among its lead byte's pairs, or NotTrail.
int trailIndex(unsigned char b)
{
    if (b < 0x40 || b == 0x7F || b == 0xFF)
        return NotTrail;
    return b < 0x7F ? b - 0x40 : b - 0x41;
}

struct Tables {
    // Pair (lead, trail) at (lead - 0x81) * TrailCount + trailIndex(trail).
    std::array<char16_t, LeadCount * TrailCount> decode{};
    // Each BMP character's code (a byte below 0x100), 0 where it has none;
    // ASCII is not looked up.
    std::vector<std::uint16_t> encode = std::vector<std::uint16_t>(0x10000, 0);
};

Tables build()
{
    Tables t;
    std::size_t slot = 0;
    for (std::size_t w = 0; w < table::PairWords;) {
        const std::uint16_t header = table::Pairs[w++];
        const bool run = (header & table::RunFlag) != 0;
        const std::size_t count = header & ~table::RunFlag;
        for (std::size_t k = 0; k < count && slot < t.decode.size() && w + (run ? 0 : k) < table::PairWords; ++k)
            t.decode[slot++] = static_cast<char16_t>(run ? table::Pairs[w] + k : table::Pairs[w + k]);
        w += run ? 1 : count;
    }
    for (std::size_t i = 0; i < t.decode.size(); ++i) {
        const char16_t c = t.decode[i];
        if (c == 0xFFFD)
            continue;
        const std::size_t trail = i % TrailCount;
        const std::size_t code = (0x81 + i / TrailCount) << 8 | (0x40 + trail + (trail >= 0x3F ? 1 : 0));
        t.encode[c] = static_cast<std::uint16_t>(code);
    }
    t.encode[table::Byte80] = 0x80;
    t.encode[table::ByteFF] = 0xFF;
    return t;
}

const Tables& tables()
{
    static const Tables t = build();
    return t;
}

void appendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

constexpr char32_t IllFormed = 0xFFFFFFFF;

// The character of the UTF-8 sequence at utf8[at], at moved past it; or
// IllFormed, at moved past the longest start of a sequence there (one '?'
// for each, as Unicode recommends and Windows and ICU do).
char32_t nextCharacter(std::string_view utf8, std::size_t& at)
{
    const auto lead = static_cast<unsigned char>(utf8[at++]);
    if (lead < 0x80)
        return lead;
    const std::size_t more = utf8Length(lead) - 1;
    if (more == 0)
        return IllFormed;
    char32_t c = lead & (0x3F >> more);
    // The second byte's range leaves out overlong forms, surrogates and
    // characters above U+10FFFF.
    unsigned char low = lead == 0xE0 ? 0xA0 : lead == 0xF0 ? 0x90 : 0x80;
    unsigned char high = lead == 0xED ? 0x9F : lead == 0xF4 ? 0x8F : 0xBF;
    for (std::size_t k = 0; k < more; ++k) {
        if (at >= utf8.size())
            return IllFormed;
        const auto b = static_cast<unsigned char>(utf8[at]);
        if (b < low || b > high)
            return IllFormed;
        c = c << 6 | (b & 0x3F);
        ++at;
        low = 0x80;
        high = 0xBF;
    }
    return c;
}

std::optional<std::string> encode(std::string_view utf8, bool exact)
{
    const Tables& t = tables();
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t at = 0; at < utf8.size();) {
        const char32_t c = nextCharacter(utf8, at);
        const std::uint16_t code = c < 0x80 ? static_cast<std::uint16_t>(c) : c <= 0xFFFF ? t.encode[c] : 0;
        if (c >= 0x80 && code == 0) {
            if (exact)
                return std::nullopt;
            out += '?';
        } else if (code < 0x100) {
            out += static_cast<char>(code);
        } else {
            out += static_cast<char>(code >> 8);
            out += static_cast<char>(code & 0xFF);
        }
    }
    return out;
}

}  // namespace

std::string toUtf8(std::string_view gbk)
{
    const Tables& t = tables();
    std::string out;
    out.reserve(gbk.size() * 3 / 2);
    for (std::size_t i = 0; i < gbk.size();) {
        const auto b = static_cast<unsigned char>(gbk[i++]);
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else if (!isLead(b)) {
            appendUtf8(out, b == 0x80 ? table::Byte80 : table::ByteFF);
        } else if (const int trail = i < gbk.size() ? trailIndex(static_cast<unsigned char>(gbk[i])) : NotTrail;
                   trail != NotTrail) {
            appendUtf8(out, t.decode[static_cast<std::size_t>((b - 0x81) * TrailCount + trail)]);
            ++i;
        } else {
            out += Replacement;  // the byte after it starts afresh
        }
    }
    return out;
}

std::string fromUtf8(std::string_view utf8) { return encode(utf8, false).value_or(std::string()); }

bool wellFormedUtf8(std::string_view utf8)
{
    for (std::size_t at = 0; at < utf8.size();) {
        if (nextCharacter(utf8, at) == IllFormed)
            return false;
    }
    return true;
}

std::optional<std::string> fromUtf8Exact(std::string_view utf8) { return encode(utf8, true); }

}  // namespace cp936
