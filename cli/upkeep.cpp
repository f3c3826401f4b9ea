/*
 * Adds the "journal" command group and carries out its subcommands: info, prune, backup and
 * vacuum. addJournal only declares options and callbacks; parsing then stores the chosen command
 * in run, to be called later, so the options live in shared pointers that the stored functions
 * hold. info and backup go through openToRead, while prune and vacuum open an existing journal
 * themselves. The sizes shown come from the file system, and the write-ahead log beside the
 * journal is counted with it, except for a backup's copy.
 */
#include "upkeep.h"

#include "console.h"
#include "journalreader.h"
#include "options.h"

#include "journal.h"
#include "pruning.h"
#include "wallclock.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace cli {

namespace {

// Each subcommand has an Options object of its own; the fields it has no option for keep their
// defaults.
struct Options {
    std::string journal;
    // When pruneJournal runs, exactly one of before and keepDays is set: addJournal makes them
    // exclude each other and refuses a prune with neither.
    std::optional<std::string> before;
    std::optional<long long> keepDays;
    bool actions = false;
    std::string destination;
};

std::string journalPath(const Options& o)
{
    return o.journal.empty() ? journal::Journal::defaultPath() : o.journal;
}

std::filesystem::path fromUtf8(const std::string& path)
{
    // A path made from char8_t text is read as UTF-8; from a plain std::string, Windows would take
    // the bytes in its own code page.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

// The journal, read only; none made where there is none.
std::unique_ptr<journal::Journal> openToRead(const std::string& path)
{
    ReaderOptions reader;
    reader.journal = path;
    return reader.open();
}

// The file's size, 0 where there is none.
std::uintmax_t fileSize(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(fromUtf8(path), error);
    // Other failures count as 0 too, so a size can be shown or added up without a test.
    return error ? 0 : size;
}

std::string count(std::int64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string megabytes(std::uintmax_t bytes)
{
    // A tenth of a MiB is 104857.6 bytes, taken as 104858, and half a step is added to round:
    // 1572864 bytes give 15 tenths, "1.5 MB". Less than 52430 bytes shows as "0.0 MB".
    const std::uintmax_t tenths = (bytes + 52428) / 104858;  // 0.1 MB (MiB) steps, rounded
    return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " MB";
}

std::string sizeText(std::uintmax_t bytes)
{
    return megabytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

void field(const char* name, const std::string& value)
{
    std::string line = name;
    // Values start in column 11: "size" is filled up to 10 characters. A name of 10 or more would
    // still get one space after it.
    line.resize(std::max<std::size_t>(line.size() + 1, 10), ' ');
    writeLine(line + value);
}

int info(const Options& o)
{
    const std::string path = journalPath(o);
    const journal::Summary s = openToRead(path)->summary();
    const std::uintmax_t size = fileSize(path);
    // SQLite keeps committed pages in the "-wal" file until a checkpoint moves them, so the
    // journal's own file alone can show too little.
    const std::uintmax_t log = fileSize(path + "-wal");
    const auto time = [](const std::optional<std::int64_t>& ms) {
        return ms ? wallclock::localTimeText(*ms, true, true) : std::string("-");
    };
    field("journal", path);
    field("size", sizeText(size + log) + (log ? ", " + megabytes(log) + " of it in the write-ahead log" : ""));
    field("reports", std::to_string(s.reports));
    field("status", std::to_string(s.statuses));
    field("library", std::to_string(s.libraryTexts));
    field("actions", std::to_string(s.actions));
    field("first", time(s.firstMs));
    field("last", time(s.lastMs));
    field("last id", std::to_string(s.lastId));
    field("schema", "version " + std::to_string(s.version));
    for (const auto& [name, value] : s.markers)
        field("marker", name + " " + std::to_string(value));
    flushOut();
    return ExitSuccess;
}

int pruneJournal(const Options& o)
{
    using namespace std::chrono;
    // Milliseconds since 1970. Days count as 24 hours each, not as calendar days: --keep-days 7
    // takes 604800000 ms from now, so across a clock change the cut falls at another local hour.
    // keepDays is read without a test because one of the two options is known to be set.
    const std::int64_t cut =
        o.before ? wallclock::parseTime(*o.before, wallclock::Fold::Earlier).ms
                 : duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
                       *o.keepDays * duration_cast<milliseconds>(hours(24)).count();
    journal::Journal journal(journalPath(o), journal::Journal::Open::Existing);
    journal::Pruning pruning;
    pruning.entriesBeforeMs = cut;
    // Without --actions the actions' limit is left at its default, and the line about them further
    // down is left out as well.
    if (o.actions)
        pruning.actionsBeforeMs = cut;
    const journal::Pruned pruned = journal::prune(journal, pruning);
    const std::string when = wallclock::localTimeText(cut, true, true);
    writeLine("deleted " + count(pruned.entries, "row") + " from before " + when);
    if (pruned.undelivered > 0)
        writeLine("kept " + count(pruned.undelivered, "row") + " from before it that the bridge has not published yet");
    if (o.actions)
        writeLine("deleted " + count(pruned.actions, "action") + " from before " + when);
    flushOut();
    return ExitSuccess;
}

int backup(const Options& o)
{
    const std::string path = journalPath(o);
    // The reader is a temporary and is closed at the end of this statement, before the copy's size
    // is taken.
    openToRead(path)->backup(o.destination);
    writeLine("copied " + path + " to " + o.destination + ", " + sizeText(fileSize(o.destination)));
    flushOut();
    return ExitSuccess;
}

int vacuum(const Options& o)
{
    const std::string path = journalPath(o);
    journal::Journal journal(path, journal::Journal::Open::Existing);
    // Taken before the rewrite, for the space check as well as for the comparison at the end.
    const std::uintmax_t before = fileSize(path) + fileSize(path + "-wal");
    // The rewritten pages go through the write-ahead log beside the journal
    // and a temporary copy: up to twice its size.
    std::error_code error;
    // A bare file name such as "journal.sqlite" has an empty parent path, so "." stands in for the
    // current folder.
    const std::filesystem::space_info space =
        std::filesystem::space(fromUtf8(path).parent_path().empty() ? "." : fromUtf8(path).parent_path(), error);
    // For 300 MB of journal and log together, 600 MB have to be free. Where the free space cannot
    // be found out, error is set and the vacuum is tried all the same.
    if (!error && space.available < 2 * before)
        return fail("vacuum needs up to twice the journal's size free beside it, " + megabytes(2 * before) + "; " +
                    megabytes(space.available) + " are: nothing done");
    printLine("vacuum: rewriting " + path + ", " + megabytes(before) +
              "; the programs that write it wait until it is done (they keep what comes meanwhile)");
    // Sent out now, so that the notice is seen before the long wait and not after it.
    flushOut();
    // False means that the write-ahead log still holds pages, not that the rewrite failed: it adds
    // a hint below, and the command still ends in ExitSuccess.
    const bool emptied = journal.vacuum();
    // The log counts here too, so while it is not emptied the size now can be larger than the one
    // before.
    writeLine("vacuum: " + megabytes(before) + " before, " + megabytes(fileSize(path) + fileSize(path + "-wal")) +
              " now");
    if (!emptied)
        writeLine("vacuum: the write-ahead log (" + megabytes(fileSize(path + "-wal")) +
                  ") could not be emptied: another program kept writing; run it again when they are quieter");
    flushOut();
    return ExitSuccess;
}

CLI::App* addCommand(CLI::App& group, Run& run, const std::shared_ptr<Options>& o, const char* name,
                     const char* help, int (*command)(const Options&))
{
    CLI::App* sub = group.add_subcommand(name, help);
    addJournalOption(*sub, o->journal);
    // Parsing only stores the command. The options are held by value through o, since CLI11 writes
    // into their fields and the command reads them after addJournal has returned; run is held by
    // reference and has to outlive the parsing.
    sub->callback([&run, o, command] { run = [o, command] { return command(*o); }; });
    return sub;
}

}  // namespace

void addJournal(CLI::App& app, Run& run)
{
    CLI::App* group = app.add_subcommand(
        "journal", "Keeps the journal: what it holds, deleting old rows, a copy made while programs write it, "
                   "giving space back.");
    groupOfSubcommands(*group, run,
                       "journal needs a subcommand: info, prune, backup or vacuum (see 'qm-tav-r8 journal --help')");
    addCommand(*group, run, std::make_shared<Options>(), "info",
               "Prints the journal's size, its rows by kind, the times of the first and the last, its schema's "
               "version and its markers",
               info);

    // Kept in a variable, unlike the options of info and vacuum, because more options are bound to
    // its fields below.
    auto pruned = std::make_shared<Options>();
    CLI::App* prune = addCommand(
        *group, run, pruned, "prune",
        "Deletes the rows from before a time, a few thousand at a time, so that a program writing the journal "
        "meanwhile hardly waits; never the rows the bridge has not published yet. The actions (the audit trail) "
        "only with --actions.",
        pruneJournal);
    CLI::Option* before = prune->add_option("--before", pruned->before, "Deletes the rows from before TIME (ISO 8601, "
                                                                        "as events takes it)")
                              ->check(timeValidator())
                              ->option_text("TIME");
    // The range protects the sum in pruneJournal: a negative number would put the cut in the
    // future, past the present rows, and 36500 days are 3153600000000 ms, far inside 64 bits.
    CLI::Option* keep = prune->add_option("--keep-days", pruned->keepDays, "Keeps the last N days (0: deletes "
                                                                           "every row from before now)")
                            ->check(CLI::Range(0LL, 36500LL).description(""))
                            ->option_text("N");
    before->excludes(keep);
    prune->add_flag("--actions", pruned->actions, "Deletes the actions (door-opens, logins) from before it too");
    // Replaces the callback that addCommand set, to add the test for a missing limit. The error is
    // thrown when run is called, not during parsing.
    prune->callback([pruned, before, keep, &run] {
        if (before->count() == 0 && keep->count() == 0)
            run = []() -> int { throw UsageError("journal prune needs --before TIME or --keep-days N"); };
        else
            run = [pruned] { return pruneJournal(*pruned); };
    });

    // backup gets its target through this object: DEST, a name without dashes, is a positional
    // argument to CLI11.
    auto copied = std::make_shared<Options>();
    addCommand(*group, run, copied, "backup",
               "Copies the journal, whole and consistent, to DEST (a new file) while programs write it", backup)
        ->add_option("DEST", copied->destination, "Where the copy goes (required; no file there yet)")
        ->required()
        ->check(nonEmptyValidator("path"))
        ->option_text(" ");
    addCommand(*group, run, std::make_shared<Options>(), "vacuum",
               "Gives the space of deleted rows back to the system: rewrites the journal while the programs that "
               "write it wait (they keep what comes meanwhile); needs up to twice its size free",
               vacuum);
}

}  // namespace cli
