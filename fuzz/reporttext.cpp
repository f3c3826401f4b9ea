// A report datagram as the display takes it: ReportText, then the GBK text
// that goes into the edit.
#include "gbk.h"
#include "reporttext.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = ReportText(std::span<const std::uint8_t>(data, size));
    if (size > 0 && data[0] == 0xC8) {
        if (text)
            std::abort();
        return 0;
    }
    if (!text)
        std::abort();
    const std::size_t head = std::min<std::size_t>(size, 1024);
    const auto* end = static_cast<const std::uint8_t*>(std::memchr(data, 0, head));
    const std::size_t length = end ? static_cast<std::size_t>(end - data) : head;
    if (text->size() != length || std::memcmp(text->data(), data, length) != 0)
        std::abort();

    // Every byte gives at most one character, a four-byte sequence at most two.
    const QString shown = fromGbk(*text);
    if (static_cast<std::size_t>(shown.size()) > text->size())
        std::abort();
    return 0;
}
