/*
 * Gives the UTF-8 text a row shows: a library text's bytes are converted directly, other bytes
 * only once ReportText() has yielded a text.
 */
#include "journal.h"

#include "cp936.h"
#include "reporttext.h"

#include <cstdint>
#include <span>

namespace journal {

std::optional<std::string> entryText(Kind kind, std::string_view bytes)
{
    if (kind == Kind::LibraryText)
        return cp936::toUtf8(std::string(bytes));
    const std::optional<std::string> text =
        ReportText({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!text)
        return std::nullopt;
    return cp936::toUtf8(*text);
}

}  // namespace journal
