/*
 * Turns config file text into ordered key and value pairs and back, and checks a few kinds of
 * value. readFile() gives the file's settings, which merge() then combines with the flags.
 * formatLine() works against the same quoting and comment rules as readFile(), so a change to one
 * needs the same change in the other. Nothing is kept between calls, and bad input leaves as an
 * exception with a one-line message.
 */
#include "keyvalue.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace config {

namespace {

std::string trim(const std::string& text)
{
    // A carriage return counts as a blank, so lines ending in "\r\n" read like those ending in
    // "\n".
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

}  // namespace

Values readFile(const std::string& path, const std::vector<std::string>& keys, const std::vector<Refused>& refused)
{
    std::error_code error;
    // Opening a folder can succeed on POSIX and fail only at the first read, so it is caught here
    // with a clearer message. With the error code a missing path does not throw here; it fails at
    // the open below.
    if (std::filesystem::is_directory(std::filesystem::u8path(path), error))
        throw SettingsFileError("config file " + path + ": a folder, not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SettingsFileError("config file " + path + ": cannot be read");
    Values lines;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // A byte-order mark, as editors on Windows write one.
        if (number == 1 && line.starts_with("\xEF\xBB\xBF"))
            line.erase(0, 3);
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        // Only the first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
        const auto equals = text.find('=');
        const std::string where = path + ":" + std::to_string(number);
        if (equals == std::string::npos)
            throw SettingsError(where + ": not a 'key = value' line");
        const std::string key = trim(text.substr(0, equals));
        std::string value = trim(text.substr(equals + 1));
        // A value that opens a quote but never closes it is taken as plain text, its quote
        // included.
        if (value.starts_with('"') && value.find('"', 1) != std::string::npos) {
            // Quoted: the text between the quotes, then at most a comment.
            const auto close = value.find('"', 1);
            const std::string rest = trim(value.substr(close + 1));
            if (!rest.empty() && rest[0] != '#')
                throw SettingsError(where + ": text after the closing quote");
            // For "ab" in quotes, close is 3, so two characters are taken from index 1. Blanks
            // inside the quotes stay.
            value = value.substr(1, close - 1);
        } else if (const auto comment = value.find_first_of("#"); comment != std::string::npos &&
                                                                  (comment == 0 || value[comment - 1] == ' ' ||
                                                                   value[comment - 1] == '\t')) {
            // A '#' after a blank starts a comment; one inside a word is text.
            value = trim(value.substr(0, comment));
        }
        // Refused keys are looked up before the known ones, so such a key gets its own explanation
        // rather than "unknown setting".
        const auto no = std::find_if(refused.begin(), refused.end(), [&](const Refused& r) { return r.key == key; });
        if (no != refused.end())
            throw SettingsError(where + ": " + no->why);
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw SettingsError(where + ": unknown setting '" + key + "'");
        lines.emplace_back(key, value);
    }
    // The loop ends at the end of the file and on a read error alike; only bad() tells a file cut
    // short by an error.
    if (in.bad())
        throw SettingsFileError("config file " + path + ": cannot be read");
    return lines;
}

std::string formatLine(const std::string& key, const std::string& value)
{
    bool comment = false;
    // The same test as in readFile(): "a #b" needs quotes, "a#b" does not.
    for (std::size_t i = 0; i < value.size(); ++i)
        comment = comment || (value[i] == '#' && (i == 0 || value[i - 1] == ' ' || value[i - 1] == '\t'));
    const bool quoted = comment || value.starts_with('"') || (!value.empty() && trim(value) != value);
    // A line break would split the entry in two, and a quote inside a quoted value would end it
    // early for the reader.
    if (value.find_first_of("\r\n") != std::string::npos || (quoted && value.find('"') != std::string::npos))
        throw SettingsError("the value of " + key + " cannot be written in a config file: " + value);
    return key + " = " + (quoted ? '"' + value + '"' : value) + "\n";
}

Values merge(const Values& flags, const Values& file)
{
    std::set<std::string> given;
    for (const auto& [key, value] : flags)
        given.insert(key);
    // Repeated keys survive within one source: file lines a=1, a=2, b=3 with the flag b=4 give
    // a=1, a=2, b=4.
    Values values;
    for (const auto& line : file)
        if (!given.contains(line.first))
            values.push_back(line);
    values.insert(values.end(), flags.begin(), flags.end());
    return values;
}

std::string readFirstLine(const std::string& path, const std::string& what)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line))
        throw SettingsFileError(what + " " + path + ": cannot be read, or is empty");
    // Only one line-end '\r' goes; other blanks belong to the text. A blank first line gives an
    // empty string, not an error.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool parseSwitch(const std::string& key, const std::string& value)
{
    if (value == "true" || value == "yes" || value == "on" || value == "1")
        return true;
    if (value == "false" || value == "no" || value == "off" || value == "0")
        return false;
    throw SettingsError(key + " '" + value + "': give true or false");
}

int parseDays(const std::string& key, const std::string& value)
{
    // Digits only and at most five of them, so stoi can neither throw nor overflow. "00030" passes
    // as 30, while "000030" is refused for its length.
    if (!value.empty() && value.size() <= 5 && value.find_first_not_of("0123456789") == std::string::npos) {
        const int days = std::stoi(value);
        if (days >= 1 && days <= 36500)
            return days;
    }
    throw SettingsError(key + " '" + value + "': give a whole number of days from 1 to 36500");
}

}  // namespace config
