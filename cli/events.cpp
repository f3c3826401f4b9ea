#include "events.h"

#include "console.h"
#include "journalreader.h"
#include "options.h"
#include "entrycapture.h"
#include "pcapwriter.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace cli {

namespace {

struct Options : ReaderOptions {
    std::optional<std::string> peer;
    std::optional<std::string> text;
    bool all = false;
    bool pcap = false;
    std::optional<std::string> output;
};

// A capture is written this many rows at a time, not row by row.
constexpr std::size_t PcapBatch = 1000;

// Where the text formats go: standard output, or the file of --output
// (made anew; the bytes as they are, as to a pipe).
class TextOut {
public:
    explicit TextOut(const std::optional<std::string>& path) : path_(path.value_or(""))
    {
        if (!path)
            return;
        file_.open(std::filesystem::path(std::u8string(path_.begin(), path_.end())), std::ios::binary | std::ios::trunc);
        if (!file_)
            throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }

    void line(std::string_view utf8)
    {
        if (file_.is_open())
            file_ << utf8 << '\n';
        else
            writeLine(utf8);
    }
    void csvHeader(std::string_view header)
    {
        if (file_.is_open())
            file_ << "\xEF\xBB\xBF" << header << "\r\n";
        else
            writeCsvHeader(header);
    }
    void csvRecord(std::string_view record)
    {
        if (file_.is_open())
            file_ << record << "\r\n";
        else
            writeCsvRecord(record);
    }
    void finish()
    {
        if (!file_.is_open())
            return flushOut();
        file_.flush();
        if (!file_)
            throw std::runtime_error("cannot write " + path_ + ": " + std::strerror(errno));
    }

private:
    std::string path_;
    std::ofstream file_;
};

journal::Query queryOf(const Options& o)
{
    journal::Query query;
    query.sinceMs = o.sinceMs();
    query.untilMs = o.untilMs();
    query.peer = o.peer;
    query.text = o.text;
    query.reportsOnly = !o.all;
    query.last = o.last;
    return query;
}

// The datagrams as they came to the listener: from their sender to the
// address and port each was sent to, as the journal has it (a journal of
// before the destinations: 0.0.0.0 and the report port). Library texts are
// no datagrams: left out.
int eventsPcap(const Options& o, const journal::Journal& journal)
{
    capture::PcapWriter pcap(*o.output);
    std::size_t pending = 0;
    journal.read(queryOf(o), [&](const journal::Entry& e) {
        addToCapture(pcap, e);
        if (++pending == PcapBatch) {
            pcap.flush();
            pending = 0;
        }
    });
    pcap.flush();
    return ExitSuccess;
}

int events(const Options& o)
{
    if (o.pcap && !o.output)
        throw UsageError("--format pcap writes a capture file: give it with --output FILE");
    const std::unique_ptr<journal::Journal> journal = o.open();
    if (o.pcap)
        return eventsPcap(o, *journal);

    TextOut out(o.output);
    if (o.format == format::Format::Csv)
        out.csvHeader(format::csvHeader());
    journal->read(queryOf(o), [&](const journal::Entry& e) {
        if (o.format == format::Format::Csv)
            out.csvRecord(format::csvLine(e));
        else
            out.line(format::formatLine(e, o.format));
    });
    out.finish();
    return ExitSuccess;
}

}  // namespace

void addEvents(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand("events", "Prints what the journal holds, oldest first.");
    addReaderOptions(*sub, *o, &o->pcap);
    sub->add_option("--peer", o->peer, "Only what ADDR sent")->check(addressValidator())->option_text("ADDR");
    sub->add_option("--text", o->text, "Only what has TEXT in its text, as the window shows it")
        ->check(nonEmptyValidator("text"))
        ->option_text("TEXT");
    sub->add_flag("--all", o->all, "Every datagram, the status datagrams the window skips too, and the library's texts");
    sub->add_option("--output", o->output,
                    "Writes to FILE (made anew) instead of standard output; --format pcap needs it, and adds "
                    "the datagrams (not the library's texts) to the capture FILE if there is one")
        ->check(nonEmptyValidator("file name"))
        ->option_text("FILE");
    sub->callback([o, &run] { run = [o] { return events(*o); }; });
}

}  // namespace cli
