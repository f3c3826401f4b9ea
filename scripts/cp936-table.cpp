// Writes codepage/cp936table.cpp, code page 936 as ICU's windows-936
// converter has it: run by scripts/cp936-table.sh, which builds it against
// Debian's libicu-dev. Every byte and every pair of bytes is put to ICU one
// at a time; the program stops, writing nothing, where ICU's answer is not
// what the helper's code takes for granted (ASCII as it is, a lead byte
// 0x81..0xFE with a trail byte 0x40..0xFE other than 0x7F, from-Unicode the
// reverse of to-Unicode).
#include <unicode/ucnv.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

UConverter* converter;

[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "cp936-table: %s\n", why.c_str());
    std::exit(1);
}

// The UTF-16 of bytes, or -1 when ICU stops at them (illegal or unassigned),
// or -2 when it gives other than one unit for all of them.
int decode(const std::string& bytes)
{
    UErrorCode e = U_ZERO_ERROR;
    ucnv_reset(converter);
    ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    UChar out[4];
    UChar* o = out;
    const char* in = bytes.data();
    ucnv_toUnicode(converter, &o, out + 4, &in, bytes.data() + bytes.size(), nullptr, true, &e);
    if (U_FAILURE(e))
        return -1;
    return o - out == 1 && in == bytes.data() + bytes.size() ? out[0] : -2;
}

// The bytes of one BMP character, without fallbacks; empty when it has
// none.
std::string encode(char16_t c)
{
    UErrorCode e = U_ZERO_ERROR;
    ucnv_reset(converter);
    ucnv_setFallback(converter, false);
    ucnv_setFromUCallBack(converter, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &e);
    char out[8];
    char* o = out;
    const UChar* in = reinterpret_cast<const UChar*>(&c);
    ucnv_fromUnicode(converter, &o, out + 8, &in, in + 1, nullptr, true, &e);
    return U_FAILURE(e) ? std::string() : std::string(out, o);
}

std::string hex4(int v)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", v);
    return text;
}

}  // namespace

int main()
{
    UErrorCode e = U_ZERO_ERROR;
    converter = ucnv_open("windows-936", &e);
    if (U_FAILURE(e))
        fail("ICU has no windows-936 converter");

    std::map<int, std::string> byCharacter;  // what decodes to each character
    for (int b = 0; b < 0x80; ++b)
        if (decode(std::string(1, char(b))) != b)
            fail("a byte below 0x80 is not ASCII");
    const int byte80 = decode("\x80");
    const int byteFF = decode("\xFF");
    byCharacter[byte80] = "\x80";
    byCharacter[byteFF] = "\xFF";

    std::vector<int> pairs;  // lead 0x81..0xFE, trail 0x40..0xFE without 0x7F
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        if (decode(std::string(1, char(lead))) != -1)
            fail("a lead byte decodes alone");
        for (int trail = 0; trail <= 0xFF; ++trail) {
            const std::string bytes{char(lead), char(trail)};
            const int c = decode(bytes);
            const bool isTrail = trail >= 0x40 && trail <= 0xFE && trail != 0x7F;
            if (!isTrail) {
                if (c != -1)
                    fail("a pair with no trail byte decodes: " + hex4(lead << 8 | trail));
                continue;
            }
            if (c == -2)
                fail("a pair decodes to other than one character: " + hex4(lead << 8 | trail));
            // Unassigned: a pair ICU takes whole and substitutes.
            const int value = c < 0 ? 0xFFFD : c;
            if (c >= 0 && !byCharacter.emplace(c, bytes).second)
                fail("two codes decode to " + hex4(c));
            pairs.push_back(value);
        }
    }

    // From Unicode: the reverse of the above and nothing more. (ICU drops
    // the default-ignorable characters the code page lacks, such as U+200B;
    // they are not GBK characters, and count as lacking.)
    for (int c = 0x80; c <= 0xFFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF)
            continue;
        const auto found = byCharacter.find(c);
        const std::string wanted = found == byCharacter.end() ? std::string() : found->second;
        const std::string bytes = encode(char16_t(c));
        if (bytes != wanted && !(wanted.empty() && bytes.empty()))
            fail("ICU encodes " + hex4(c) + " otherwise than the table decodes");
    }

    std::printf("// Code page 936 (GBK) as ICU's windows-936 converter has it. Made by\n"
                "// scripts/cp936-table.sh; do not edit.\n"
                "#include \"cp936table.h\"\n\n"
                "namespace cp936::table {\n\n"
                "const char16_t Byte80 = %s;\nconst char16_t ByteFF = %s;\n\n",
                hex4(byte80).c_str(), hex4(byteFF).c_str());
    std::printf("const std::uint16_t Pairs[] = {\n");
    // Per lead byte, its 190 pairs as segments: a run of characters that
    // follow each other in Unicode (RunFlag | count, first), or a list
    // (count, each).
    std::size_t words = 0;
    for (int lead = 0; lead < 0x7E; ++lead) {
        std::printf("    // %02X\n", lead + 0x81);
        const int* p = &pairs[std::size_t(lead) * 190];
        std::string line;
        const auto put = [&](int v) {
            line += hex4(v) + ",";
            ++words;
            if (line.size() > 90) {
                std::printf("    %s\n", line.c_str());
                line.clear();
            } else {
                line += ' ';
            }
        };
        int i = 0;
        while (i < 190) {
            int run = 1;
            while (i + run < 190 && p[i + run] == p[i] + run && p[i] != 0xFFFD)
                ++run;
            if (run >= 3) {
                put(0x8000 | run);
                put(p[i]);
                i += run;
                continue;
            }
            // A list up to the next run of three.
            int n = 0;
            while (i + n < 190) {
                const int* q = p + i + n;
                if (i + n + 2 < 190 && q[1] == q[0] + 1 && q[2] == q[0] + 2 && q[0] != 0xFFFD)
                    break;
                ++n;
            }
            put(n);
            for (int k = 0; k < n; ++k)
                put(p[i + k]);
            i += n;
        }
        if (!line.empty()) {
            line.pop_back();
            std::printf("    %s\n", line.c_str());
        }
    }
    std::printf("};\n\nconst std::size_t PairWords = %zu;\n\n}  // namespace cp936::table\n", words);
    ucnv_close(converter);
    return 0;
}
