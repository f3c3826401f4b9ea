/*
 * Gives the subcommands that read the journal their shared options, and turns the parsed texts
 * into a read-only journal, a time range and CSV output. addReaderOptions() binds the options to
 * the caller's ReaderOptions, which must therefore outlive the parse.
 */
#include "journalreader.h"

#include "console.h"
#include "options.h"
#include "wallclock.h"

#include <filesystem>

namespace cli {

std::unique_ptr<journal::Journal> ReaderOptions::open() const
{
    const std::string path = journal.empty() ? journal::Journal::defaultPath() : journal;
    // Reading makes no journal where there is none.
    std::error_code error;
    // With an error_code, exists() does not throw: a path that cannot be examined counts as absent
    // too.
    if (!std::filesystem::exists(std::filesystem::u8path(path), error))
        throw journal::JournalError("no journal at " + path + " (qm-tav-r8 listen keeps one)");
    return std::make_unique<journal::Journal>(path, journal::Journal::Open::ReadOnly);
}

std::optional<std::int64_t> ReaderOptions::sinceMs() const
{
    if (!since)
        return std::nullopt;
    // If clocks go back from 03:00 to 02:00, 02:30 comes twice: the range starts at the first, and
    // untilMs() ends it at the second.
    return wallclock::parseTime(*since, wallclock::Fold::Earlier).ms;
}

std::optional<std::int64_t> ReaderOptions::untilMs() const
{
    if (!until)
        return std::nullopt;
    return wallclock::parseTime(*until, wallclock::Fold::Later).ms;
}

void addReaderOptions(CLI::App& sub, ReaderOptions& o, bool* pcap)
{
    addJournalOption(sub, o.journal);
    sub.add_option("--since", o.since, "Only what came at or after TIME (ISO 8601; local time unless it has an offset)")
        ->check(timeValidator())
        ->option_text("TIME");
    sub.add_option("--until", o.until, "Only what came before TIME")->check(timeValidator())->option_text("TIME");
    sub.add_option("--last", o.last, "Only the last N")->check(countValidator())->option_text("N");
    addFormatOption(sub, o.format, true, pcap);
}

void writeCsvHeader(std::string_view header)
{
    // Written raw because writeLine() would add a second line feed after the CR LF.
    writeRaw("\xEF\xBB\xBF" + std::string(header) + "\r\n");
}

void writeCsvRecord(std::string_view record)
{
    writeRaw(std::string(record) + "\r\n");
}

}  // namespace cli
