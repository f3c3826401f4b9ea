// Code page 936 through the system's own tables (MultiByteToWideChar and
// WideCharToMultiByte), since Qt for Windows has no GBK codec of its own.
#include "cp936.h"

#include <windows.h>
#include <shellapi.h>

#include <algorithm>

namespace cp936 {

namespace {

constexpr UINT CodePage = 936;
constexpr wchar_t Replacement = 0xFFFD;

bool isLead(unsigned char b) { return b >= 0x81 && b <= 0xFE; }
bool isTrail(unsigned char b) { return b >= 0x40 && b <= 0xFE && b != 0x7F; }

// Appends the characters of bytes, which hold whole characters only; false
// when one of them has no Unicode character.
bool decode(std::string_view bytes, std::wstring& out)
{
    if (bytes.empty())
        return true;
    const int size = static_cast<int>(bytes.size());
    const int n = ::MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (n <= 0)
        return false;
    const std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CodePage, MB_ERR_INVALID_CHARS, bytes.data(), size, out.data() + at, n);
    return true;
}

std::string wideToUtf8(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int size = static_cast<int>(wide.size());
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

// Each character of a run that did not convert as a whole, one at a time.
void decodeEach(std::string_view run, std::wstring& out)
{
    for (std::size_t i = 0; i < run.size();) {
        const std::size_t length = isLead(static_cast<unsigned char>(run[i])) ? 2 : 1;
        if (!decode(run.substr(i, length), out))
            out += Replacement;
        i += length;
    }
}

}  // namespace

std::string toUtf8(std::string_view gbk)
{
    // The text is cut into runs of well-formed characters, each converted
    // in one call; a byte that starts no character becomes U+FFFD, as does
    // a character the code page has no Unicode character for.
    std::wstring wide;
    wide.reserve(gbk.size());
    std::size_t start = 0;
    const auto flush = [&](std::size_t end) {
        const std::string_view run = gbk.substr(start, end - start);
        if (!decode(run, wide))
            decodeEach(run, wide);
    };
    for (std::size_t i = 0; i < gbk.size();) {
        const auto b = static_cast<unsigned char>(gbk[i]);
        if (!isLead(b)) {
            ++i;
        } else if (i + 1 < gbk.size() && isTrail(static_cast<unsigned char>(gbk[i + 1]))) {
            i += 2;
        } else {
            flush(i);
            wide += Replacement;
            start = ++i;
        }
    }
    flush(gbk.size());
    return wideToUtf8(wide);
}

namespace {

std::optional<std::string> encode(std::string_view utf8, bool exact)
{
    if (utf8.empty())
        return std::string();
    const int size = static_cast<int>(utf8.size());
    const DWORD strict = exact ? MB_ERR_INVALID_CHARS : 0;
    const int n = ::MultiByteToWideChar(CP_UTF8, strict, utf8.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, strict, utf8.data(), size, wide.data(), n);

    // Code page 936 has no character outside the Basic Multilingual Plane:
    // such a character (two UTF-16 units) becomes one '?', not two.
    bool lossy = false;
    std::wstring bmp;
    bmp.reserve(wide.size());
    for (std::size_t i = 0; i < wide.size(); ++i) {
        const wchar_t c = wide[i];
        const bool high = c >= 0xD800 && c <= 0xDBFF;
        if (high && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF)
            ++i;
        if (c >= 0xD800 && c <= 0xDFFF) {
            bmp += L'?';
            lossy = true;
        } else {
            bmp += c;
        }
    }
    if (lossy && exact)
        return std::nullopt;

    // No "best fit": a character the code page lacks becomes '?' rather than
    // a look-alike.
    const int wsize = static_cast<int>(bmp.size());
    BOOL usedDefault = FALSE;
    const int m = ::WideCharToMultiByte(CodePage, WC_NO_BEST_FIT_CHARS, bmp.data(), wsize, nullptr, 0, "?",
                                        &usedDefault);
    if (m <= 0 || (exact && usedDefault))
        return std::nullopt;
    std::string out(static_cast<std::size_t>(m), '\0');
    ::WideCharToMultiByte(CodePage, WC_NO_BEST_FIT_CHARS, bmp.data(), wsize, out.data(), m, "?", nullptr);
    return out;
}

}  // namespace

std::vector<std::string> utf8Arguments(int, char*[])
{
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(wideToUtf8(wide[i]));
    ::LocalFree(wide);
    return args;
}

std::string fromUtf8(std::string_view utf8) { return encode(utf8, false).value_or(std::string()); }

std::optional<std::string> fromUtf8Exact(std::string_view utf8) { return encode(utf8, true); }

}  // namespace cp936
