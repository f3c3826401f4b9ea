/*
 * Drives the controller library from the command line, either with its service running for a while
 * or for one command. Parsing fills a shared options struct and stores a closure in run, which
 * does the work when it is called. Both paths check their arguments before the library is loaded.
 * From then on every answer and pushed text goes through one Texts object, whose thread writes the
 * lines, so their order is kept. Locals are destroyed in reverse order, so the declaration order
 * in agentRun and agentCall keeps each object alive for those that refer to it.
 */
#include "agent.h"

#include "agentlogthread.h"
#include "console.h"
#include "controllerlibrary.h"
#include "cp936.h"
#include "entryformat.h"
#include "journal.h"
#include "loadedlibrary.h"
#include "permissionrecord.h"
#include "options.h"
#include "servicesession.h"
#include "socket.h"
#include "stopsignal.h"
#include "wallclock.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace cli {

namespace {

// Without --seconds the optional stays empty and the run has no end time; an empty journal path
// means that no journal is opened.
struct RunOptions {
    std::vector<std::string> permissions;
    std::optional<double> seconds;
    std::string journal;
};

struct CallOptions {
    std::string code;
    std::string text;
};

// A text given on the command line (UTF-8) as the library takes it: GBK.
std::string toGbk(const std::string& utf8, const std::string& what)
{
    // No value comes back for a text that GBK cannot hold, so the command ends as bad usage
    // instead of sending an altered text.
    const std::optional<std::string> gbk = cp936::fromUtf8Exact(utf8);
    if (!gbk)
        throw UsageError(what + " holds a character that GBK (code page 936) lacks: " + utf8);
    return *gbk;
}

// The library's texts, printed one line each in the order they came (and
// journaled first, with --journal), on the AgentLogThread: the callback's
// as they come, the answers in their turn after them.
class Texts {
public:
    // The journal may be null, and is not owned: it must outlive this object, whose thread writes
    // to it.
    explicit Texts(journal::Journal* journal)
        : journal_(journal), thread_([this](const AgentText& text) { print(text); })
    {
    }

    // The texts pushed so far printed, then the answer.
    void answer(const std::string& gbk)
    {
        // The answer is stamped when it is queued, not when it is printed. Going through the queue
        // puts it behind the texts already there, and leaves print() to the log thread alone.
        thread_.post({wallclock::nowMs(), gbk});
        thread_.flush();
    }
    void flush() { thread_.flush(); }
    bool journalFailed() const { return journalFailed_; }

private:
    // Runs on the log thread, through the lambda given to it in the constructor. The bytes go into
    // the entry as they came; nothing is converted here.
    void print(const AgentText& text)
    {
        journal::Entry entry;
        entry.timeMs = text.timeMs;
        entry.kind = journal::Kind::LibraryText;
        entry.bytes = text.text;
        entry.writer = "agent";
        // After the first JournalError the flag stays set and later texts skip the journal, so a
        // full disk gives one message and not one for each text.
        if (journal_ && !journalFailed_) {
            try {
                journal_->write(std::span<journal::Entry>(&entry, 1));
            } catch (const journal::JournalError& e) {
                // Said once; the texts still show, and the run ends in failure.
                journalFailed_ = true;
                printError(e.what());
            }
        }
        printLine(format::textLine(entry));
    }

    journal::Journal* const journal_;
    // Atomic because print() sets it on the log thread while agentRun reads it on its own.
    std::atomic<bool> journalFailed_{false};
    AgentLogThread thread_;  // last: it goes first, while what it uses is there
};

// Until Ctrl+C, SIGTERM (Windows: Ctrl+C, Ctrl+Break, the console closed) or
// the seconds given are over.
void waitForStop(const net::StopSignal& stop, std::optional<double> seconds)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    // The end is fixed once, on the steady clock, so setting the system time does not move it.
    if (seconds)
        end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
    std::vector<bool> ready;
    while (!stop.requested()) {
        int waitMs = 1000;
        if (end) {
            // Rounded up: 0.4 ms left becomes a wait of 1 ms, where rounding down would give 0 and
            // return too early. With 2.5 seconds the waits are about 1000, 1000 and 500 ms.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
            if (left <= 0)
                return;
            // The minimum is taken in long long, before the cast, so a long --seconds cannot
            // overflow the int.
            waitMs = static_cast<int>(std::min<long long>(left, waitMs));
        }
        net::waitReadable({}, stop.handle(), waitMs, ready);
    }
}

// Goes from what is cheap to refuse to what has effects: addresses, journal, library, service. It
// then blocks in waitForStop until the end.
int agentRun(const RunOptions& o)
{
    // Every record built first: an address the record cannot take is bad
    // usage, found before the library is loaded or the service started.
    std::vector<std::string> addresses;
    for (const std::string& address : o.permissions) {
        addresses.push_back(toGbk(address, "--add-permission " + address));
        try {
            // Built for its check alone and dropped at once; what is sent later is the GBK text
            // kept in addresses.
            PermissionRecord(addresses.back());
        } catch (const EPermissionRecordError& e) {
            throw UsageError("--add-permission " + address + ": " + e.message());
        }
        // The record takes any text; a controller's address is what it needs.
        std::uint32_t parsed = 0;
        if (!net::parseDotted(address, parsed))
            throw UsageError("--add-permission '" + address + "': not a dotted IPv4 address (four numbers from 0 "
                             "to 255, such as 10.0.0.7)");
    }
    // Declared before texts, so it is still there while the log thread finishes. It stays null
    // without --journal.
    std::unique_ptr<journal::Journal> journal;
    if (!o.journal.empty())
        journal = std::make_unique<journal::Journal>(o.journal);
    const LoadedLibrary loaded;

    const net::StopSignal stop;
    Texts texts(journal.get());
    ControllerLibrary library(loaded.entries(), AgentCallback, [&texts] { texts.flush(); });
    ServiceSession service(library, [&texts](const std::string& answer) { texts.answer(answer); });
    // Sent in the order given, after the session is set up; answer() flushes, so each answer is
    // handled before the next record goes out.
    for (const std::string& address : addresses)
        texts.answer(library.addPermission(address));
    waitForStop(stop, o.seconds);
    // Stopped here and not left to the destructor, because the return value is worked out before
    // destructors run: a journal failure on the answer to the stop still counts.
    service.stop();
    return texts.journalFailed() ? ExitFailure : ExitSuccess;
}

// The whole text must be the number: "12x" leaves "x" unread and is refused, as are a leading
// space or plus sign and 2147483648, which is out of range.
std::int32_t parseCode(const std::string& text)
{
    std::int32_t code = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, code);
    if (text.empty() || error != std::errc() || rest != end)
        throw UsageError("CODE must be a decimal integer from -2147483648 to 2147483647: '" + text + "'");
    return code;
}

int agentCall(const CallOptions& o)
{
    const std::int32_t code = parseCode(o.code);
    const std::string text = toGbk(o.text, "TEXT");
    const LoadedLibrary loaded;

    Texts texts(nullptr);
    ControllerLibrary library(loaded.entries(), AgentCallback, [&texts] { texts.flush(); });
    // No ServiceSession here, so the callback is registered and cleared by hand around the one
    // command.
    library.registerCallback();
    texts.answer(library.command(code, text));
    library.clearCallback();
    // Prints what was pushed after the answer had been flushed.
    texts.flush();
    return ExitSuccess;
}

}  // namespace

void addAgent(CLI::App& app, Run& run)
{
    CLI::App* agent = app.add_subcommand(
        "agent", "Drives the controller library (libqmtav.so / qmtav.dll beside the program, or in its own "
                 "library folder): every text it returns or pushes is printed with its local time.");
    groupOfSubcommands(*agent, run, "agent needs a subcommand: run or call (see 'qm-tav-r8 agent --help')");

    // Shared with the callback below: the parser writes into these fields after this function has
    // returned.
    auto r = std::make_shared<RunOptions>();
    CLI::App* runSub = agent->add_subcommand(
        "run", "Starts the library's controller service, sends the permission records asked for and prints "
               "what the library says until Ctrl+C, SIGTERM or --seconds; then stops the service.");
    // Each flag takes one value and repeats add up, so a word after ADDR is not swallowed as a
    // second address.
    runSub->add_option("--add-permission", r->permissions,
                       "Sends the sample permission record for the controller at ADDR (repeatable)")
        ->option_text("ADDR")
        ->take_all()
        ->allow_extra_args(false);
    runSub->add_option("--seconds", r->seconds, "Stops the service after S seconds")
        ->check(secondsValidator())
        ->option_text("S");
    runSub->add_option("--journal", r->journal, "Keeps the library's texts in this journal too")
        ->check(nonEmptyValidator("path"))
        ->option_text("PATH");
    runSub->callback([&run, r] { run = [r] { return agentRun(*r); }; });

    auto c = std::make_shared<CallOptions>();
    CLI::App* callSub = agent->add_subcommand(
        "call", "Sends one command of the library (any code its maker documents) without starting the "
                "service, and prints the answer after the texts pushed meanwhile.");
    callSub->add_option("CODE", c->code, "The command's code, a decimal integer (required)")
        ->required()
        ->option_text(" ");
    callSub->add_option("TEXT", c->text, "The command's text, given to the library in GBK (default: empty)")
        ->option_text(" ");
    callSub->callback([&run, c] { run = [c] { return agentCall(*c); }; });
}

}  // namespace cli
