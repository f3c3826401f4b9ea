#pragma once

#include <string>
#include <string_view>

namespace format {

// One CSV field, quoted by RFC 4180 where it must be.
std::string csvField(std::string_view field);
// A field whose text someone else chose (a report's text, a user name): one
// that a spreadsheet would take for a formula gets a leading apostrophe.
std::string csvTextField(std::string_view text);

}  // namespace format
