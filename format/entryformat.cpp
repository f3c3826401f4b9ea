/*
 * Renders a journal entry as a line of plain text, JSON or CSV, with formatLine choosing among the
 * three. Each form asks entryText for the text and treats a missing one as a status datagram, then
 * guards the text in its own way: escapeControls for plain text, the JSON library's escaping, or
 * csvTextField. The raw bytes go out as hex, in plain text only where there is no text. No line
 * end is appended, so the caller adds it.
 */
#include "entryformat.h"

#include "cp936.h"
#include "csv.h"
#include "datagramkind.h"
#include "reporttext.h"
#include "wallclock.h"

#include <nlohmann/json.hpp>

namespace format {

namespace {

std::span<const std::uint8_t> bytesOf(const journal::Entry& e)
{
    // The span points into the entry's own bytes, so it must not outlive the entry or a change to
    // them.
    return {reinterpret_cast<const std::uint8_t*>(e.bytes.data()), e.bytes.size()};
}

}  // namespace

std::optional<std::string> entryText(const journal::Entry& e)
{
    return journal::entryText(e.kind, e.bytes);
}

bool isReport(const journal::Entry& e)
{
    // The kind is tested first, so a library text's bytes never reach the datagram check.
    return e.kind == journal::Kind::Datagram && !IsStatusDatagram(bytesOf(e));
}

std::string_view kindName(const journal::Entry& e)
{
    // Ruled out first because isReport is also false for a library text, which would otherwise be
    // named "status".
    if (e.kind == journal::Kind::LibraryText)
        return "library";
    return isReport(e) ? "report" : "status";
}

std::string hexText(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that a byte from 0x80 up cannot become a negative index: 0xC8 gives digits 12
    // and 8, "c8".
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string escapeControls(std::string_view utf8)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(utf8.size());
    for (unsigned char c : utf8) {
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c == '\\') {
            // Doubled so that a backslash the text itself holds cannot be mistaken for an escape:
            // a line feed becomes \x0A, while a literal \x0A becomes \\x0A.
            out += "\\\\";
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::string textLine(const journal::Entry& e)
{
    std::string line = wallclock::localTimeText(e.timeMs, true, true);
    line += "  ";
    if (e.kind == journal::Kind::LibraryText)
        line += "library";
    else
        line += e.peer + ":" + std::to_string(e.peerPort);
    line += "  ";
    if (const std::optional<std::string> text = entryText(e))
        line += escapeControls(*text);
    else
        line += "(status, " + std::to_string(e.bytes.size()) + " bytes) " + hexText(e.bytes);
    return line;
}

std::string jsonLine(const journal::Entry& e)
{
    nlohmann::ordered_json j;
    j["time"] = wallclock::isoTimeText(e.timeMs);
    j["peer"] = e.peer;
    j["peer_port"] = e.peerPort;
    j["size"] = e.bytes.size();
    const std::optional<std::string> text = entryText(e);
    // Null keeps a status datagram apart from a report whose text is empty.
    if (text)
        j["text"] = *text;
    else
        j["text"] = nullptr;
    j["hex"] = hexText(e.bytes);
    j["kind"] = kindName(e);
    j["id"] = e.id;
    // Text that is no valid UTF-8 cannot come from the code page helper;
    // replace rather than throw all the same.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string csvHeader() { return "time,peer,peer_port,size,kind,text,hex,id"; }

std::string csvLine(const journal::Entry& e)
{
    const std::optional<std::string> text = entryText(e);
    // A missing text and an empty one both give an empty field here; the kind column tells them
    // apart. Numbers, kind names and hex hold no comma or quote, so they skip csvField.
    return csvField(wallclock::isoTimeText(e.timeMs)) + ',' + csvField(e.peer) + ',' + std::to_string(e.peerPort) + ','
           + std::to_string(e.bytes.size()) + ',' + std::string(kindName(e)) + ',' + csvTextField(text.value_or(""))
           + ',' + hexText(e.bytes) + ',' + std::to_string(e.id);
}

std::string formatLine(const journal::Entry& e, Format format)
{
    switch (format) {
    case Format::Jsonl:
        return jsonLine(e);
    case Format::Csv:
        return csvLine(e);
    case Format::Text:
        // Leaves the switch, so that textLine also serves a value outside the enumerators.
        break;
    }
    return textLine(e);
}

std::string libraryTextJson(const journal::Entry& e)
{
    nlohmann::ordered_json j;
    j["id"] = e.id;
    j["time"] = wallclock::isoTimeText(e.timeMs);
    j["text"] = entryText(e).value_or("");
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace format
