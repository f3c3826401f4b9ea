#pragma once

#include "journal.h"

#include <optional>
#include <string>
#include <string_view>

// How a journal entry (a datagram received, a text of the controller
// library) is shown, the same by every program and face.
namespace format {

enum class Format { Text, Jsonl, Csv };

// "report", "status" (a datagram whose text the window skips) or "library".
std::string_view kindName(const journal::Entry& e);
// A report: a datagram that has a text the window shows.
bool isReport(const journal::Entry& e);
// The text as the window shows it, in UTF-8 (a library text's GBK bytes
// converted); nothing for a status datagram.
std::optional<std::string> entryText(const journal::Entry& e);

// Bytes below 0x20 and 0x7F as \xNN (and a backslash as \\), so that a text
// stays one line.
std::string escapeControls(std::string_view utf8);

// "2026-12-16 15:04:05.123  127.0.0.1:41234  <text>": a status datagram
// shows its size and bytes in hex in place of a text, a library text
// "library" in place of the sender.
std::string textLine(const journal::Entry& e);
// One JSON object: time, peer, peer_port, size, text (null for a status
// datagram), hex, kind, id (0 when not journaled).
std::string jsonLine(const journal::Entry& e);
// The CSV header and one record (RFC 4180 quoting), without the line end. A
// text that a spreadsheet would run as a formula (its first character one of
// = + - @, a tab or a CR) gets a leading apostrophe; the hex stays exact.
std::string csvHeader();
std::string csvLine(const journal::Entry& e);
std::string formatLine(const journal::Entry& e, Format format);

// A library text as the bridge publishes it: {"id", "time", "text"}.
std::string libraryTextJson(const journal::Entry& e);

// The datagram's bytes, lower-case hex without blanks.
std::string hexText(std::string_view bytes);

}  // namespace format
