#include "listen.h"

#include "console.h"
#include "doorservice.h"
#include "entryformat.h"
#include "journal.h"
#include "options.h"
#include "entrycapture.h"
#include "pcapwriter.h"
#include "recorder.h"
#include "reporttext.h"
#include "socket.h"
#include "stopsignal.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

namespace {

struct Options {
    std::string port = std::to_string(ReportPort);
    format::Format format = format::Format::Text;
    bool all = false;
    std::optional<long> count;
    std::optional<double> seconds;
    std::string journal;
    bool noJournal = false;
    std::optional<std::string> pcap;
};

// Prints the entries that are to be shown, and asks for the stop once
// --count lines are out, or once the output cannot be written (the journal
// has what came; main() says why). Called from the recorder's thread alone.
class Printer {
public:
    Printer(const Options& o, net::StopSignal& stop) : o_(o), stop_(stop) {}

    void print(std::span<const journal::Entry> entries)
    {
        for (const journal::Entry& e : entries) {
            if (done())
                break;
            if (!o_.all && !format::isReport(e))
                continue;
            writeLine(format::formatLine(e, o_.format));
            ++printed_;
        }
        flushOut();
        if (done() || outputFailed())
            stop_.request();
    }

private:
    bool done() const { return o_.count && printed_ >= *o_.count; }

    const Options& o_;
    net::StopSignal& stop_;
    long printed_ = 0;
};

// Adds every datagram the recorder keeps to --pcap's capture, each batch
// with one write: from its sender to the address and port it was sent to
// as the recorder has it (where the system does not tell: 0.0.0.0 and the
// port listened on), at the time it came, as the journal keeps it. A
// capture that cannot be written is said once and given up; the journal
// goes on. Called from the recorder's thread alone.
class Capturer {
public:
    explicit Capturer(const std::optional<std::string>& path)
    {
        if (path)
            pcap_.emplace(*path);
    }

    void add(std::span<const journal::Entry> entries)
    {
        if (!pcap_)
            return;
        try {
            for (const journal::Entry& e : entries)
                addToCapture(*pcap_, e);
            pcap_->flush();
        } catch (const capture::PcapError& e) {
            printError(std::string("the capture is given up, the journal goes on: ") + e.what());
            pcap_.reset();
        }
    }

private:
    std::optional<capture::PcapWriter> pcap_;
};

std::string failure(int number) { return net::errorMessage(number); }

// Waits for a stop: Ctrl+C, SIGTERM, --count reached, the recorder failed,
// --seconds over. Empty, or what failed.
std::string waitForStop(const Options& o, const net::StopSignal& stop)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    if (o.seconds)
        end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.seconds));
    std::vector<bool> ready;
    while (!stop.requested()) {
        int timeout = -1;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
            if (left <= 0)
                break;
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        if (net::waitReadable({}, stop.handle(), timeout, ready) < 0)
            return "waiting for datagrams failed: " + failure(net::lastError());
    }
    return {};
}

std::string bindFailure(const report::BindError& e)
{
    if (e.error() == 10048)
        return "UDP port " + std::to_string(e.port()) + " is in use by another program: " + failure(e.error());
    return e.what();
}

int listen(const Options& o)
{
    std::unique_ptr<journal::Journal> journal;
    if (!o.noJournal)
        journal = std::make_unique<journal::Journal>(o.journal.empty() ? journal::Journal::defaultPath() : o.journal);

    const int port = door::parsePort(o.port);
    Capturer capturer(o.pcap);
    net::StopSignal stop;
    Printer printer(o, stop);
    std::string failed;  // the recorder's; read once its thread has ended
    report::Recorder::Handlers handlers;
    handlers.committed = [&printer, &capturer](std::span<const journal::Entry> entries) {
        capturer.add(entries);
        printer.print(entries);
    };
    handlers.notice = [](const std::string& what) { printError(what); };
    handlers.failed = [&](const std::string& why) {
        failed = why;
        stop.request();
    };
    try {
        report::Recorder recorder(port, std::move(journal), std::move(handlers), "listen");
        recorder.start();
        const std::string waitFailed = waitForStop(o, stop);
        recorder.stop();
        if (!failed.empty() || !waitFailed.empty())
            return fail(failed.empty() ? waitFailed : failed);
        return ExitSuccess;
    } catch (const report::BindError& e) {
        return fail(bindFailure(e));
    }
}

}  // namespace

void addListen(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "listen", "Listens for the controllers' reports on every local IPv4 address and prints one line per "
                  "report as it arrives; keeps every datagram in the journal. Stops on Ctrl+C or SIGTERM.");
    sub->add_option("--port", o->port, "The UDP port to listen on (default 50000): a number (also $C350, 0xc350) or "
                                       "a service name")
        ->check(portValidator())
        ->option_text("PORT");
    addFormatOption(*sub, o->format, false);
    sub->add_flag("--all", o->all, "Prints every datagram, the status datagrams the window skips too");
    sub->add_option("--count", o->count, "Stops after N lines")->check(countValidator())->option_text("N");
    sub->add_option("--seconds", o->seconds, "Stops after S seconds")->check(secondsValidator())->option_text("S");
    sub->add_option("--pcap", o->pcap,
                    "Adds every datagram kept (printed or not) to the capture FILE (made if there is none), for "
                    "Wireshark")
        ->check(nonEmptyValidator("file name"))
        ->option_text("FILE");
    const auto checkJournal = addJournalChoice(*sub, o->journal, o->noJournal, "Keeps no journal");
    sub->callback([o, &run, checkJournal] {
        checkJournal();
        run = [o] { return listen(*o); };
    });
}

}  // namespace cli
