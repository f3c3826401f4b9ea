#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What a client sends as names and values: a query string, a form's body
// (application/x-www-form-urlencoded), a cookie header. Strict: a text that
// is not well formed is refused as a whole, never half read.
namespace web {

using Fields = std::vector<std::pair<std::string, std::string>>;

// "a=1&b=x+y&c=%E9%97%A8": names and values with '+' as a blank and %XX
// decoded; an empty part ("a=1&&b=2") is skipped, a part without '=' is a
// name with an empty value. Nothing for a bad escape ("%4", "%zz").
std::optional<Fields> parseForm(std::string_view text);

// The first value of name, or nothing.
std::optional<std::string> fieldValue(const Fields& fields, std::string_view name);

// The value of the cookie called name in a Cookie header ("a=1; sid=xyz").
std::optional<std::string> cookieValue(std::string_view header, std::string_view name);

}  // namespace web
