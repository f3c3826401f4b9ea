#pragma once

#include "command.h"
#include "entryformat.h"
#include "journal.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// What the subcommands that read the journal (events, audit) share: the
// journal, a time range, the last N, the format, and the CSV's start.
namespace cli {

struct ReaderOptions {
    std::string journal;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<long long> last;
    format::Format format = format::Format::Text;

    // The journal, read only; nothing is made where there is none (a
    // JournalError that says so).
    std::unique_ptr<journal::Journal> open() const;
    // --since and --until as instants (a repeated local hour: the first for
    // --since, the second for --until, so that a range never loses rows).
    std::optional<std::int64_t> sinceMs() const;
    std::optional<std::int64_t> untilMs() const;
};

// --journal, --since, --until, --last, --format (text, jsonl, csv; with
// pcap, also pcap: see addFormatOption).
void addReaderOptions(CLI::App& sub, ReaderOptions& o, bool* pcap = nullptr);

// CSV as a spreadsheet on Windows reads it: a byte-order mark, CR LF; then
// each record with csvRecord.
void writeCsvHeader(std::string_view header);
void writeCsvRecord(std::string_view record);

}  // namespace cli
