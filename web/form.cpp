/*
 * Splits URL-encoded text and cookie headers into names and values. parseForm cuts at '&' and '='
 * before decode turns escapes into bytes, so an escaped separator stays part of its name or value.
 * fieldValue searches that result, while cookieValue works on the raw header and decodes nothing.
 */
#include "form.h"

namespace web {

namespace {

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] != '%') {
            out += text[i];
        } else {
            // An escape needs two more characters: for "%4", i is 0 and 0 + 2 >= 2, so it is
            // refused before text[i + 2] would read past the end.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int high = hexDigit(text[i + 1]);
            const int low = hexDigit(text[i + 2]);
            if (high < 0 || low < 0)
                return std::nullopt;
            // "%E9" gives 14 * 16 + 9 = 233, one raw byte.
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
    }
    return out;
}

}  // namespace

std::optional<Fields> parseForm(std::string_view text)
{
    Fields fields;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view part = text.substr(0, amp);
        // npos is tested first because npos + 1 wraps to 0: the last part would be cut off the
        // same text again and the loop would not end.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        if (part.empty())
            continue;
        const std::size_t equals = part.find('=');
        const auto name = decode(part.substr(0, equals));
        const auto value = decode(equals == std::string_view::npos ? std::string_view() : part.substr(equals + 1));
        if (!name || !value)
            return std::nullopt;
        fields.emplace_back(std::move(*name), std::move(*value));
    }
    return fields;
}

std::optional<std::string> fieldValue(const Fields& fields, std::string_view name)
{
    for (const auto& [n, v] : fields)
        if (n == name)
            return v;
    return std::nullopt;
}

std::optional<std::string> cookieValue(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const std::size_t semicolon = header.find(';');
        std::string_view part = header.substr(0, semicolon);
        header = semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
        // In "a=1; sid=xyz" the second part starts with a blank, which would otherwise count as
        // part of the name.
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        const std::size_t equals = part.find('=');
        if (equals != std::string_view::npos && part.substr(0, equals) == name)
            return std::string(part.substr(equals + 1));
    }
    return std::nullopt;
}

}  // namespace web
