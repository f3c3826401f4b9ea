// Code page 936 through iconv (glibc's CP936: GBK with 0x80 as the euro sign,
// as Windows has it).
#include "cp936.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>

namespace cp936 {

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter()
    {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // Converts in to out until the end or a sequence it cannot take; in
    // then starts at that sequence. Returns false when it stopped early.
    bool convert(std::string_view& in, std::string& out)
    {
        char* inPtr = const_cast<char*>(in.data());
        std::size_t inLeft = in.size();
        bool complete = true;
        while (inLeft > 0) {
            char chunk[4096];
            char* outPtr = chunk;
            std::size_t outLeft = sizeof chunk;
            const std::size_t r = iconv(cd_, &inPtr, &inLeft, &outPtr, &outLeft);
            out.append(chunk, sizeof chunk - outLeft);
            if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                complete = false;
                break;
            }
        }
        in = in.substr(in.size() - inLeft);
        return complete;
    }

private:
    iconv_t cd_;
};

}  // namespace

std::string toUtf8(std::string_view gbk)
{
    std::string out;
    out.reserve(gbk.size() * 3 / 2);
    Converter c("UTF-8", "CP936");
    if (!c.ok())
        return out;
    while (!c.convert(gbk, out)) {
        out += Replacement;  // one byte that starts no character
        gbk.remove_prefix(1);
    }
    return out;
}

namespace {

std::optional<std::string> encode(std::string_view utf8, bool exact)
{
    std::string out;
    out.reserve(utf8.size());
    Converter c("CP936", "UTF-8");
    if (!c.ok())
        return std::nullopt;
    while (!c.convert(utf8, out)) {
        if (exact)
            return std::nullopt;
        out += '?';
        utf8.remove_prefix(std::min(utf8.size(), utf8Length(static_cast<unsigned char>(utf8[0]))));
    }
    return out;
}

}  // namespace

std::vector<std::string> utf8Arguments(int argc, char* argv[])
{
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string fromUtf8(std::string_view utf8) { return encode(utf8, false).value_or(std::string()); }

std::optional<std::string> fromUtf8Exact(std::string_view utf8) { return encode(utf8, true); }

}  // namespace cp936
