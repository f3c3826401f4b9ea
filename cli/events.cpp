#include "events.h"

#include "console.h"
#include "journalreader.h"
#include "options.h"

#include <memory>
#include <optional>
#include <string>

namespace cli {

namespace {

struct Options : ReaderOptions {
    std::optional<std::string> peer;
    std::optional<std::string> text;
    bool all = false;
};

int events(const Options& o)
{
    const std::unique_ptr<journal::Journal> journal = o.open();
    journal::Query query;
    query.sinceMs = o.sinceMs();
    query.untilMs = o.untilMs();
    query.peer = o.peer;
    query.text = o.text;
    query.reportsOnly = !o.all;
    query.last = o.last;

    if (o.format == format::Format::Csv)
        writeCsvHeader(format::csvHeader());
    journal->read(query, [&](const journal::Entry& e) {
        if (o.format == format::Format::Csv)
            writeCsvRecord(format::csvLine(e));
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
    addReaderOptions(*sub, *o);
    sub->add_option("--peer", o->peer, "Only what ADDR sent")->check(addressValidator())->option_text("ADDR");
    sub->add_option("--text", o->text, "Only what has TEXT in its text, as the window shows it")
        ->check(nonEmptyValidator("text"))
        ->option_text("TEXT");
    sub->add_flag("--all", o->all, "Every datagram, the status datagrams the window skips too, and the library's texts");
    sub->callback([o, &run] { run = [o] { return events(*o); }; });
}

}  // namespace cli
