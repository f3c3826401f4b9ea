// What a client sends the web site as names and values: any bytes are a
// query string or a form's body that is read whole or refused whole; what is
// read, encoded again, reads back the same. A cookie's value is part of the
// header it came in.
#include "form.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string encoded(std::string_view text)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto fields = web::parseForm(text)) {
        std::string again;
        for (const auto& [name, value] : *fields)
            again += (again.empty() ? "" : "&") + encoded(name) + "=" + encoded(value);
        const auto reread = web::parseForm(again);
        if (!reread || *reread != *fields)
            std::abort();
    }
    if (const auto value = web::cookieValue(text, "qmtav-session"))
        if (text.find(*value) == std::string_view::npos)
            std::abort();
    return 0;
}
