#include "listen.h"

#include "console.h"
#include "entryformat.h"
#include "inttext.h"
#include "journal.h"
#include "options.h"
#include "reporttext.h"
#include "socket.h"
#include "stopsignal.h"
#include "wallclock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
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
};

// As the window's listener: a longer datagram is discarded whole.
constexpr std::size_t BufferSize = 8192;
// Datagrams taken from the socket per system call, at most.
constexpr std::size_t Batch = 64;
// How long a journal batch gathers after its first datagram: well inside the
// 50 ms within which every datagram is committed.
constexpr auto CommitEvery = std::chrono::milliseconds(20);
// The receive queue asked for, so that a burst waits in it rather than being
// dropped while a batch is written (the system may grant less).
constexpr int ReceiveQueue = 4 << 20;

// Prints the entries that are to be shown, and asks for the stop once
// --count lines are out.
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
        if (done())
            stop_.request();
    }

    // Read by the receiving thread while the journal's thread prints.
    bool done() const { return o_.count && printed_.load() >= *o_.count; }

private:
    const Options& o_;
    net::StopSignal& stop_;
    std::atomic<long> printed_ = 0;
};

// Writes the datagrams into the journal on a thread of its own, a batch at a
// time, and prints each batch once it is committed.
class JournalWriter {
public:
    JournalWriter(journal::Journal& journal, Printer& printer, net::StopSignal& stop)
        : journal_(journal), printer_(printer), stop_(stop), thread_([this] { run(); })
    {
    }

    // Unwinding from another error: the thread ends; a failed write's own
    // error gives way to the one on its way out.
    ~JournalWriter() { endThread(); }

    void add(std::vector<journal::Entry>& entries)
    {
        {
            const std::lock_guard lock(mutex_);
            const bool wasEmpty = pending_.empty();
            for (journal::Entry& e : entries)
                pending_.push_back(std::move(e));
            if (!wasEmpty)
                return;
        }
        changed_.notify_one();
    }

    // Writes and prints what is still pending, then ends the thread; throws
    // the journal's error if a write failed.
    void finish()
    {
        endThread();
        if (error_)
            std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    void endThread()
    {
        if (!thread_.joinable())
            return;
        {
            const std::lock_guard lock(mutex_);
            closing_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

    void run()
    {
        std::vector<journal::Entry> batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !pending_.empty() || closing_; });
            if (pending_.empty())
                return;
            changed_.wait_for(lock, CommitEvery, [this] { return closing_; });
            batch.swap(pending_);
            lock.unlock();
            try {
                journal_.write(batch);
            } catch (...) {
                error_ = std::current_exception();
                stop_.request();
                return;
            }
            printer_.print(batch);
            batch.clear();
            lock.lock();
        }
    }

    journal::Journal& journal_;
    Printer& printer_;
    net::StopSignal& stop_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<journal::Entry> pending_;
    bool closing_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest is there
};

std::string failure(int number) { return std::string(net::errorText(number)) + " (" + std::to_string(number) + ")"; }

// Receives until a stop: Ctrl+C, SIGTERM, --count reached, --seconds over.
int receive(const Options& o, net::Handle h, net::StopSignal& stop,
            const std::function<void(std::vector<journal::Entry>&)>& deliver)
{
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> end;
    if (o.seconds)
        end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.seconds));
    std::vector<std::uint8_t> buffer(Batch * BufferSize);
    std::vector<net::Received> received(Batch);
    std::vector<journal::Entry> entries;
    std::vector<bool> ready;
    const net::Handle sockets[] = {h};
    while (!stop.requested()) {
        int timeout = -1;
        if (end) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*end - Clock::now()).count();
            if (left <= 0)
                break;
            timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
        }
        const int n = net::waitReadable(sockets, stop.handle(), timeout, ready);
        if (n < 0)
            return fail("waiting for datagrams failed: " + failure(net::lastError()));
        if (n == 0 || stop.requested())
            continue;
        // Everything waiting, a batch a call, then back to the wait.
        int taken;
        do {
            taken = net::receiveWaiting(h, buffer.data(), BufferSize, received);
            if (taken < 0)
                break;  // as the window's listener: a receive error is dropped
            const std::int64_t now = wallclock::nowMs();
            entries.clear();
            for (int i = 0; i < taken; ++i) {
                const net::Received& r = received[static_cast<std::size_t>(i)];
                if (r.size < 0)
                    continue;  // longer than BufferSize: discarded
                journal::Entry& e = entries.emplace_back();
                e.timeMs = now;
                e.peer = net::dotted(r.from.address);
                e.peerPort = net::fromNetworkPort(r.from.port);
                e.bytes.assign(reinterpret_cast<const char*>(buffer.data() + static_cast<std::size_t>(i) * BufferSize),
                               static_cast<std::size_t>(r.size));
            }
            if (!entries.empty())
                deliver(entries);
        } while (taken == static_cast<int>(Batch) && !stop.requested());
    }
    return ExitSuccess;
}

int listen(const Options& o)
{
    std::unique_ptr<journal::Journal> journal;
    if (!o.noJournal)
        journal = std::make_unique<journal::Journal>(o.journal.empty() ? journal::Journal::defaultPath() : o.journal);

    const int port = StrToInt(o.port);
    const net::Socket socket = net::openBound({0, net::toNetworkPort(port)});
    if (!socket.valid()) {
        const int number = net::lastError();
        if (number == 10048)
            return fail("UDP port " + std::to_string(port) + " is in use by another program: " + failure(number));
        return fail("cannot listen on UDP port " + std::to_string(port) + ": " + failure(number));
    }
    net::setReceiveBuffer(socket.get(), ReceiveQueue);

    net::StopSignal stop;
    Printer printer(o, stop);
    if (!journal)
        return receive(o, socket.get(), stop, [&](std::vector<journal::Entry>& entries) { printer.print(entries); });
    JournalWriter writer(*journal, printer, stop);
    const int status = receive(o, socket.get(), stop, [&](std::vector<journal::Entry>& entries) {
        if (!printer.done())
            writer.add(entries);
    });
    writer.finish();
    return status;
}

}  // namespace

void addListen(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "listen", "Listens for the controllers' reports on every local IPv4 address and prints one line per "
                  "report as it arrives; keeps every datagram in the journal. Stops on Ctrl+C or SIGTERM.");
    sub->add_option("--port", o->port, "The UDP port to listen on")->check(portValidator())->capture_default_str();
    addFormatOption(*sub, o->format, false);
    sub->add_flag("--all", o->all, "Prints every datagram, the status datagrams the window skips too");
    sub->add_option("--count", o->count, "Stops after N lines")->check(CLI::PositiveNumber)->option_text("N");
    sub->add_option("--seconds", o->seconds, "Stops after S seconds")->check(CLI::PositiveNumber)->option_text("S");
    CLI::Option* path = addJournalOption(*sub, o->journal);
    CLI::Option* none = sub->add_flag("--no-journal", o->noJournal, "Keeps no journal");
    path->excludes(none);
    sub->callback([o, &run] { run = [o] { return listen(*o); }; });
}

}  // namespace cli
