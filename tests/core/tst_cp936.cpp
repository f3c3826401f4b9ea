// The code page 936 helper against ICU's windows-936 converter, which is
// what Windows does: cp936reference.inc, made by scripts/cp936-reference.sh
// with ICU's uconv (whole texts through a program of its own, not the
// helper's table), holds every pair of bytes, the single bytes, the pairs
// without a trail byte, a lead byte at the end, and the other way the texts
// the window sends and every character of the Basic Multilingual Plane. The
// same file holds the Linux build and the Windows builds (under Wine), so
// the two cannot differ. No Qt.
#include "cp936.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

int failures = 0;

void fail(const std::string& what)
{
    std::printf("FAIL %s\n", what.c_str());
    ++failures;
}

std::string hex(std::string_view bytes)
{
    std::string text;
    for (unsigned char c : bytes) {
        char h[4];
        std::snprintf(h, sizeof h, "%02X", c);
        text += h;
    }
    return text;
}

std::uint64_t fnv1a(std::string_view bytes)
{
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (unsigned char c : bytes)
        h = (h ^ c) * 0x100000001B3ULL;
    return h;
}

std::string utf8(char32_t c)
{
    std::string out;
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
    return out;
}

struct Hashed {
    int key;
    std::uint64_t hash;
};
struct Text {
    std::string_view from, to;
};

#define DECODE_LEAD(lead, hash) {lead, hash},
#define DECODE_TEXT(gbk, text)
#define ENCODE_TEXT(text, gbk)
#define ENCODE_BLOCK(high, hash)
const Hashed decodedLeads[] = {
#include "cp936reference.inc"
};
#undef DECODE_LEAD
#undef DECODE_TEXT
#define DECODE_LEAD(lead, hash)
#define DECODE_TEXT(gbk, text) {std::string_view(gbk, sizeof gbk - 1), std::string_view(text, sizeof text - 1)},
const Text decodedTexts[] = {
#include "cp936reference.inc"
};
#undef DECODE_TEXT
#undef ENCODE_TEXT
#define DECODE_TEXT(gbk, text)
#define ENCODE_TEXT(text, gbk) {std::string_view(text, sizeof text - 1), std::string_view(gbk, sizeof gbk - 1)},
const Text encodedTexts[] = {
#include "cp936reference.inc"
};
#undef ENCODE_TEXT
#undef ENCODE_BLOCK
#define ENCODE_TEXT(text, gbk)
#define ENCODE_BLOCK(high, hash) {high, hash},
const Hashed encodedBlocks[] = {
#include "cp936reference.inc"
};

void everyPair()
{
    if (std::size(decodedLeads) != 0x7E)
        fail("the reference has " + std::to_string(std::size(decodedLeads)) + " lead bytes");
    for (const Hashed& row : decodedLeads) {
        std::string gbk;
        for (int trail = 0; trail < 0x100; ++trail) {
            gbk += char(row.key);
            gbk += char(trail);
        }
        const std::string text = cp936::toUtf8(gbk);
        if (fnv1a(text) != row.hash)
            fail("the pairs of lead byte " + hex(std::string(1, char(row.key))) + " decode otherwise than ICU");
    }
}

void texts()
{
    for (const Text& row : decodedTexts) {
        const std::string text = cp936::toUtf8(row.from);
        if (text != row.to)
            fail("toUtf8(" + hex(row.from) + ") = " + hex(text) + ", not " + hex(row.to));
    }
    for (const Text& row : encodedTexts) {
        const std::string gbk = cp936::fromUtf8(row.from);
        if (gbk != row.to)
            fail("fromUtf8(" + std::string(row.from) + ") = " + hex(gbk) + ", not " + hex(row.to));
        // Exact where nothing was left out, and then both ways.
        const bool whole = row.to.find('?') == std::string_view::npos;
        const auto exact = cp936::fromUtf8Exact(row.from);
        if (exact.has_value() != whole || (exact && *exact != row.to))
            fail("fromUtf8Exact(" + std::string(row.from) + ") differs");
        if (whole && cp936::toUtf8(row.to) != row.from)
            fail("toUtf8(" + hex(row.to) + ") does not give the text back");
    }
}

// Every BMP character on its own, those GBK lacks left out as the reference
// leaves them out, and each one it has decoded back to itself.
void everyCharacter()
{
    if (std::size(encodedBlocks) != 0x100 - 8)
        fail("the reference has " + std::to_string(std::size(encodedBlocks)) + " blocks");
    for (const Hashed& row : encodedBlocks) {
        std::string gbk;
        for (char32_t c = char32_t(row.key) << 8; c < char32_t(row.key + 1) << 8; ++c) {
            const std::string text = utf8(c);
            const auto bytes = cp936::fromUtf8Exact(text);
            if (!bytes) {
                if (cp936::fromUtf8(text) != "?")
                    fail("fromUtf8 gives other than '?' for U+" + hex(text));
                continue;
            }
            gbk += *bytes;
            if (cp936::toUtf8(*bytes) != text)
                fail("the code of " + hex(text) + ", " + hex(*bytes) + ", decodes otherwise");
        }
        if (fnv1a(gbk) != row.hash)
            fail("the characters " + hex(std::string(1, char(row.key))) + "00.." + hex(std::string(1, char(row.key)))
                 + "FF encode otherwise");
    }
}

// What the reference has no row for: text that is not UTF-8, and
// characters outside the Basic Multilingual Plane.
void illFormedUtf8()
{
    const Text rows[] = {
        {"a\xFF" "b", "a?b"},
        {"a\xE2\x82" "b", "a?b"},          // a three-byte sequence cut short
        {"\xE2\x82", "?"},                  // ... at the end
        {"\xC0\xAF", "??"},                 // an overlong form: two bytes that start none
        {"\xED\xA0\x80", "???"},            // a surrogate
        {"\xF0\x9F\x98\x80", "?"},          // U+1F600, which GBK lacks
        {"\xF4\x90\x80\x80", "????"},       // above U+10FFFF
        {"\x80\xBF", "??"},
    };
    for (const Text& row : rows) {
        const std::string gbk = cp936::fromUtf8(row.from);
        if (gbk != row.to)
            fail("fromUtf8(" + hex(row.from) + ") = " + hex(gbk) + ", not " + hex(row.to));
        if (cp936::fromUtf8Exact(row.from))
            fail("fromUtf8Exact(" + hex(row.from) + ") takes it");
        // UTF-8 all the same where only GBK lacks the character.
        const bool wellFormed = std::string_view(row.from) == "\xF0\x9F\x98\x80";
        if (cp936::wellFormedUtf8(row.from) != wellFormed)
            fail("wellFormedUtf8(" + hex(row.from) + ") is " + (wellFormed ? "false" : "true"));
    }
    for (const char* text : {"", "abc", "\xE9\x97\xA8\xE7\xA6\x81", "\xF4\x8F\xBF\xBF"}) {
        if (!cp936::wellFormedUtf8(text))
            fail("wellFormedUtf8(" + hex(text) + ") is false");
    }
}

}  // namespace

int main()
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const struct {
        const char* name;
        void (*run)();
    } tests[] = {
        {"everyPair", everyPair},
        {"texts", texts},
        {"everyCharacter", everyCharacter},
        {"illFormedUtf8", illFormedUtf8},
    };
    for (const auto& t : tests) {
        const int before = failures;
        t.run();
        std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", t.name);
    }
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
