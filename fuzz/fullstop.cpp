// WithFullStop and ErrorBoxText: the text of the error box for any bytes.
#include "errorreport.h"
#include "gbk.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Whether the message ends in a single-byte character: a byte is the second
// half of a double-byte character when the character before it began with a
// lead byte 81-FE and had a byte to pair with.
bool endsInSingleByte(const std::string& m)
{
    bool pairsWithNext = false;
    bool secondHalf = false;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto b = static_cast<unsigned char>(m[i]);
        secondHalf = pairsWithNext;
        pairsWithNext = !secondHalf && b >= 0x81 && b <= 0xFE && i + 1 < m.size();
    }
    return !secondHalf;
}

}  // namespace

// Input: the message; one led by 'L' is the rest repeated past what a box
// shows whole.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string message(reinterpret_cast<const char*>(data), size);
    if (size > 1 && data[0] == 'L') {
        const std::string unit = message.substr(1);
        message.clear();
        while (message.size() <= 3 * BoxTextEnds)
            message += unit;
    }
    const std::string stopped = WithFullStop(message);
    const bool keep = message.empty()
        || (endsInSingleByte(message) && static_cast<unsigned char>(message.back()) <= '.');
    if (stopped != (keep ? message : message + '.'))
        std::abort();

    const QString whole = fromGbk(stopped);
    const QString shown = ErrorBoxText(message);
    if (whole.size() <= 2 * BoxTextEnds + 1 ? shown != whole
        : shown.size() != 2 * BoxTextEnds + 1 || !whole.startsWith(shown.left(BoxTextEnds))
              || !whole.endsWith(shown.right(BoxTextEnds)) || shown[BoxTextEnds] != QChar(0x2026))
        std::abort();
    return 0;
}
