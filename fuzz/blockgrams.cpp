// A block's filter and the text a search asks for, any bytes: a row's text
// (GBK, as the journal decodes it) holds every gram of each piece of it, so
// that no row is missed through its block's filter; any bytes asked for are
// taken without harm.
#include "blockgrams.h"
#include "cp936.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::size_t characterStart(const std::string& text, std::size_t i)
{
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
        ++i;
    return i;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string text = cp936::toUtf8(bytes);
    journal::BlockGrams grams;
    grams.addText(text);
    const std::size_t from = characterStart(text, data[0] % (text.size() + 1));
    const std::size_t to = characterStart(text, from + data[1] % (text.size() - from + 1));
    for (const std::string& gram : journal::BlockGrams::textGrams(text.substr(from, to - from))) {
        if (!grams.mayHold(gram))
            std::abort();
    }
    (void)journal::BlockGrams::textGrams(bytes);
    return 0;
}
