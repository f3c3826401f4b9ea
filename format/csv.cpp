#include "csv.h"

namespace format {

std::string csvField(std::string_view field)
{
    if (field.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(field);
    std::string quoted = "\"";
    for (char c : field) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// A text that someone else chose (any host able to reach the report port, a
// broker's client): one that a spreadsheet would take for a formula (=, +,
// -, @, or a tab or CR before one) is kept as text by a leading apostrophe.
std::string csvTextField(std::string_view text)
{
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return csvField("'" + std::string(text));
    return csvField(text);
}

}  // namespace format
