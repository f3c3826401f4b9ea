#include "events.h"

#include "console.h"
#include "entryformat.h"
#include "journal.h"
#include "options.h"
#include "wallclock.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cli {

namespace {

struct Options {
    std::string journal;
    std::optional<std::string> since;
    std::optional<std::string> until;
    std::optional<std::string> peer;
    bool all = false;
    std::optional<long long> last;
    format::Format format = format::Format::Text;
};

bool exists(const std::string& utf8Path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::u8path(utf8Path), error);
}

int events(const Options& o)
{
    const std::string path = o.journal.empty() ? journal::Journal::defaultPath() : o.journal;
    // Reading makes no journal where there is none.
    if (!exists(path))
        return fail("no journal at " + path + " (qm-tav-r8 listen keeps one)");
    const journal::Journal journal(path, journal::Journal::Open::ReadOnly);

    journal::Query query;
    if (o.since)
        query.sinceMs = wallclock::parseTime(*o.since, wallclock::Fold::Earlier).ms;
    if (o.until)
        query.untilMs = wallclock::parseTime(*o.until, wallclock::Fold::Later).ms;
    query.peer = o.peer;
    query.reportsOnly = !o.all;
    query.last = o.last;

    // CSV as a spreadsheet on Windows reads it: a byte-order mark, CR LF.
    if (o.format == format::Format::Csv)
        writeRaw("\xEF\xBB\xBF" + format::csvHeader() + "\r\n");
    journal.read(query, [&](const journal::Entry& e) {
        if (o.format == format::Format::Csv)
            writeRaw(format::csvLine(e) + "\r\n");
        else
            writeLine(format::formatLine(e, o.format));
    });
    flushOut();
    return ExitSuccess;
}

}  // namespace

void addEvents(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand("events", "Prints what the journal holds, oldest first.");
    addJournalOption(*sub, o->journal);
    sub->add_option("--since", o->since, "Only what arrived at or after TIME (ISO 8601; local time unless it has an offset)")
        ->check(timeValidator())
        ->option_text("TIME");
    sub->add_option("--until", o->until, "Only what arrived before TIME")->check(timeValidator())->option_text("TIME");
    sub->add_option("--peer", o->peer, "Only what ADDR sent")->check(addressValidator())->option_text("ADDR");
    sub->add_flag("--all", o->all, "Every datagram, the status datagrams the window skips too, and the library's texts");
    sub->add_option("--last", o->last, "Only the last N")->check(countValidator())->option_text("N");
    addFormatOption(*sub, o->format, true);
    sub->callback([o, &run] { run = [o] { return events(*o); }; });
}

}  // namespace cli
