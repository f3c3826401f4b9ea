/*
 * Prints the journal's recorded actions that match the time range and count in the reader options.
 * addAudit stores the command in run; audit() then opens the journal and writes each action from
 * the read callback, collecting none here.
 */
#include "audit.h"

#include "actionformat.h"
#include "console.h"
#include "journalreader.h"

#include <memory>

namespace cli {

namespace {

int audit(const ReaderOptions& o)
{
    const std::unique_ptr<journal::Journal> journal = o.open();
    journal::ActionQuery query;
    query.sinceMs = o.sinceMs();
    query.untilMs = o.untilMs();
    query.last = o.last;

    // Written before the reading starts, so a CSV without a matching action still has its header.
    if (o.format == format::Format::Csv)
        writeCsvHeader(format::actionCsvHeader());
    journal->readActions(query, [&](const journal::Action& a) {
        if (o.format == format::Format::Csv)
            writeCsvRecord(format::actionCsvLine(a));
        else
            writeLine(format::formatActionLine(a, o.format));
    });
    flushOut();
    return ExitSuccess;
}

}  // namespace

void addAudit(CLI::App& app, Run& run)
{
    auto o = std::make_shared<ReaderOptions>();
    CLI::App* sub = app.add_subcommand(
        "audit", "Prints the audit trail, oldest first: every door-open that open-door, the bridge or the web page "
                 "sent or refused, with who asked, from where, and the result.");
    addReaderOptions(*sub, *o);
    sub->callback([o, &run] { run = [o] { return audit(*o); }; });
}

}  // namespace cli
