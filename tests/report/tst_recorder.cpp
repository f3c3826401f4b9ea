// The recorder on loopback: datagrams into the journal and then to the
// committed handler, in order; the handle; without a journal; library texts;
// the size limit; a port taken; the stop. No Qt, so it runs in every build.
#include "check.h"
#include "deadline.h"
#include "journal.h"
#include "recorder.h"
#include "socket.h"
#include "waituntil.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A journal file in a folder of its own, removed afterwards.
class TempJournal {
public:
    TempJournal()
    {
        dir_ = std::filesystem::temp_directory_path() / ("tst_recorder-" + std::to_string(std::random_device()()));
        std::filesystem::create_directories(dir_);
    }
    ~TempJournal()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path() const { return (dir_ / "journal.sqlite").string(); }
    std::unique_ptr<journal::Journal> open() const { return std::make_unique<journal::Journal>(path()); }
    std::vector<journal::Entry> rows() const
    {
        std::vector<journal::Entry> rows;
        journal::Journal(path()).read({}, [&](const journal::Entry& e) { rows.push_back(e); });
        return rows;
    }

private:
    std::filesystem::path dir_;
};

// A socket on 127.0.0.1 that the datagrams go from; nothing leaves the machine.
struct Sender {
    net::Socket socket = net::openBound({net::loopbackAddress(), 0});

    int port() const
    {
        net::Endpoint local;
        net::localEndpoint(socket.get(), local);
        return net::fromNetworkPort(local.port);
    }
    void send(int to, const std::string& data) const { sendTo(net::loopbackAddress(), to, data); }
    // To another address of loopback, 127.0.0.0/8.
    void sendTo(std::uint32_t address, int to, const std::string& data) const
    {
        net::sendTo(socket.get(), data.data(), static_cast<int>(data.size()), {address, net::toNetworkPort(to)});
    }
};

// A port that nothing holds now (the system's choice, let go again).
int freePort()
{
    const Sender probe;
    return probe.port();
}

// What the committed handler was given, batch by batch.
class Seen {
public:
    report::Recorder::Handlers handlers()
    {
        report::Recorder::Handlers h;
        h.committed = [this](std::span<const journal::Entry> entries) {
            const std::lock_guard lock(mutex_);
            entries_.insert(entries_.end(), entries.begin(), entries.end());
            changed_.notify_all();
        };
        h.failed = [this](const std::string& why) {
            const std::lock_guard lock(mutex_);
            failure_ = why;
        };
        return h;
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return entries_.size() >= count; });
    }
    std::vector<journal::Entry> entries()
    {
        const std::lock_guard lock(mutex_);
        return entries_;
    }
    std::string failure()
    {
        const std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<journal::Entry> entries_;
    std::string failure_;
};

bool readable(net::Handle h, int ms)
{
    std::vector<bool> ready;
    bool woken = false;
    net::waitReadable({}, h, ms, ready, &woken);
    return woken;
}

std::string text(std::int64_t n) { return std::to_string(n); }

void datagramsInOrderAfterCommit()
{
    const TempJournal journal;
    Seen seen;
    const int port = freePort();
    report::Recorder recorder(port, journal.open(), seen.handlers());
    recorder.start();
    const Sender sender;
    CHECK(!readable(recorder.handle(), 0));
    constexpr int Count = 300;
    for (int i = 0; i < Count; ++i)
        sender.send(port, "report " + std::to_string(i));
    CHECK(seen.waitFor(Count));
    // Every row the handler was given is already in the journal, with its id.
    CHECK(readable(recorder.handle(), 1000));
    const std::vector<journal::Entry> given = seen.entries();
    const std::vector<journal::Entry> rows = journal.rows();
    CHECK_EQ(text(rows.size()), text(Count));
    CHECK_EQ(text(given.size()), text(Count));
    for (std::size_t i = 0; i < rows.size() && i < given.size(); ++i) {
        CHECK_EQ(rows[i].bytes, "report " + std::to_string(i));
        CHECK_EQ(given[i].bytes, rows[i].bytes);
        CHECK_EQ(text(given[i].id), text(rows[i].id));
        CHECK_EQ(rows[i].peer, "127.0.0.1");
        CHECK_EQ(text(rows[i].peerPort), text(sender.port()));
        CHECK(rows[i].kind == journal::Kind::Datagram);
        CHECK(rows[i].timeMs > 1'600'000'000'000);
    }
    // Drained, the handle waits again until the next commit. (The signal of
    // the last batch comes just after its handler: drained until it has.)
    do
        recorder.drain();
    while (readable(recorder.handle(), 100));
    CHECK(!readable(recorder.handle(), 0));
    sender.send(port, "one more");
    CHECK(seen.waitFor(Count + 1, 2000ms));
    CHECK(readable(recorder.handle(), 2000));
    recorder.stop();
    CHECK_EQ(seen.failure(), "");
}

// Each datagram kept with the address and port it was sent to, as the
// system tells it (Linux and Windows both do): to the committed handler and
// into the journal.
void destinations()
{
    const TempJournal journal;
    Seen seen;
    const int port = freePort();
    report::Recorder recorder(port, journal.open(), seen.handlers());
    recorder.start();
    const Sender sender;
    const char* const addresses[] = {"127.0.0.2", "127.0.0.1", "127.0.0.3", "127.0.0.2"};
    for (const char* address : addresses) {
        std::uint32_t to = 0;
        CHECK(net::parseDotted(address, to));
        sender.sendTo(to, port, std::string("to ") + address);
    }
    CHECK(seen.waitFor(std::size(addresses)));
    recorder.stop();
    const std::vector<journal::Entry> given = seen.entries();
    const std::vector<journal::Entry> rows = journal.rows();
    CHECK_EQ(text(given.size()), text(std::size(addresses)));
    CHECK_EQ(text(rows.size()), text(std::size(addresses)));
    for (std::size_t i = 0; i < given.size() && i < rows.size() && i < std::size(addresses); ++i) {
        const std::string expected = std::string(addresses[i]) + " " + addresses[i] + ":" + text(port);
        CHECK_EQ(given[i].bytes.substr(3) + " " + given[i].to + ":" + text(given[i].toPort), expected);
        CHECK_EQ(rows[i].bytes.substr(3) + " " + rows[i].to + ":" + text(rows[i].toPort), expected);
    }
    CHECK_EQ(seen.failure(), "");
}

void withoutJournal()
{
    Seen seen;
    const int port = freePort();
    report::Recorder recorder(port, nullptr, seen.handlers());
    recorder.start();
    const Sender sender;
    sender.send(port, "first");
    sender.send(port, "second");
    CHECK(seen.waitFor(2));
    CHECK(readable(recorder.handle(), 1000));
    const std::vector<journal::Entry> given = seen.entries();
    CHECK_EQ(text(given.size()), "2");
    for (std::size_t i = 0; i < given.size(); ++i) {
        CHECK_EQ(given[i].bytes, i == 0 ? "first" : "second");
        CHECK_EQ(text(given[i].id), "0");
        CHECK_EQ(text(given[i].peerPort), text(sender.port()));
    }
}

// Behind its writes, the journal's index of blocks: a full block indexed a
// second or so after it is written.
void indexesBehindItsWrites()
{
    const TempJournal journal;
    Seen seen;
    report::Recorder recorder(freePort(), journal.open(), seen.handlers());
    recorder.start();
    constexpr int Texts = journal::Journal::BlockIds + 100;
    for (int i = 0; i < Texts; ++i)
        recorder.libraryText("text " + std::to_string(i), 1000 + i);
    CHECK(seen.waitFor(Texts, 20s));
    const journal::Journal reader(journal.path(), journal::Journal::Open::ReadOnly);
    CHECK(waitUntil([&] { return reader.indexedUpTo() == journal::Journal::BlockIds - 1; }, 20s));
    recorder.stop();
    CHECK_EQ(seen.failure(), "");
}

// Texts from other threads and datagrams meet in one journal order, and the
// handler is given them in that order; a text after the stop is written too.
void libraryTexts()
{
    const TempJournal journal;
    Seen seen;
    const int port = freePort();
    report::Recorder recorder(port, journal.open(), seen.handlers());
    recorder.start();
    const Sender sender;
    constexpr int Texts = 50;
    std::thread texts([&] {
        for (int i = 0; i < Texts; ++i)
            recorder.libraryText("\xBF\xAA text " + std::to_string(i), 1000 + i);
    });
    for (int i = 0; i < Texts; ++i)
        sender.send(port, "report " + std::to_string(i));
    texts.join();
    CHECK(seen.waitFor(2 * Texts));
    recorder.stop();
    recorder.drain();
    recorder.libraryText("after the stop", 5000);
    CHECK(readable(recorder.handle(), 0));

    const std::vector<journal::Entry> given = seen.entries();
    const std::vector<journal::Entry> rows = journal.rows();
    CHECK_EQ(text(rows.size()), text(2 * Texts + 1));
    CHECK_EQ(text(given.size()), text(rows.size()));
    int nextText = 0;
    for (std::size_t i = 0; i < rows.size() && i < given.size(); ++i) {
        CHECK_EQ(text(given[i].id), text(rows[i].id));
        if (rows[i].kind != journal::Kind::LibraryText || nextText == Texts)
            continue;
        CHECK_EQ(rows[i].bytes, "\xBF\xAA text " + std::to_string(nextText));
        CHECK_EQ(text(rows[i].timeMs), text(1000 + nextText));
        CHECK_EQ(rows[i].peer, "");
        ++nextText;
    }
    CHECK_EQ(text(nextText), text(Texts));
    CHECK_EQ(rows.back().bytes, "after the stop");
}

// Up to 8,192 bytes a datagram is kept whole; a longer one is dropped whole,
// and what comes after it still arrives.
void sizeLimit()
{
    struct Row {
        const char* name;
        std::size_t size;
        bool kept;
    };
    const Row rows[] = {
        {"empty", 0, true},
        {"at-the-limit", 8192, true},
        {"one-over", 8193, false},
        {"far-over", 60000, false},
    };
    for (const Row& row : rows) {
        Seen seen;
        const int port = freePort();
        report::Recorder recorder(port, nullptr, seen.handlers());
        recorder.start();
        const Sender sender;
        const std::string datagram(row.size, 'x');
        sender.send(port, datagram);
        sender.send(port, "after");
        CHECK(seen.waitFor(row.kept ? 2 : 1));
        recorder.stop();
        const std::vector<journal::Entry> given = seen.entries();
        const std::string name = std::string(row.name) + ": ";
        CHECK_EQ(name + text(given.size()), name + (row.kept ? "2" : "1"));
        if (given.size() == 2)
            CHECK_EQ(name + text(given[0].bytes.size()), name + text(row.size));
        if (!given.empty())
            CHECK_EQ(name + given.back().bytes, name + "after");
    }
}

void portTaken()
{
    const int port = freePort();
    const net::Socket holder = net::openBound({0, net::toNetworkPort(port)});
    CHECK(holder.valid());
    try {
        Seen seen;
        report::Recorder recorder(port, nullptr, seen.handlers());
        CHECK(!"a recorder on a port taken");
    } catch (const report::BindError& e) {
        CHECK_EQ(text(e.port()), text(port));
        CHECK_EQ(text(e.error()), "10048");
        CHECK(std::string(e.what()).find("UDP port " + text(port) + ": ") != std::string::npos);
    }
}

// What has arrived when the stop comes is written before the thread ends,
// though its commit was not due yet.
void stopWritesPending()
{
    const TempJournal journal;
    Seen seen;
    const int port = freePort();
    const Sender sender;
    {
        report::Recorder recorder(port, journal.open(), seen.handlers());
        recorder.start();
        sender.send(port, "first");
        CHECK(seen.waitFor(1));
        for (int i = 0; i < 5; ++i)
            sender.send(port, "pending " + std::to_string(i));
        recorder.stop();
    }
    const std::vector<journal::Entry> rows = journal.rows();
    CHECK_EQ(text(rows.size()), "6");
    CHECK_EQ(text(seen.entries().size()), "6");
    if (!rows.empty())
        CHECK_EQ(rows.back().bytes, "pending 4");
}

// Destroyed without a stop, and never started: both end quietly.
void destructorStops()
{
    const TempJournal journal;
    Seen seen;
    {
        report::Recorder idle(freePort(), journal.open(), seen.handlers());
    }
    const int port = freePort();
    {
        report::Recorder recorder(port, journal.open(), seen.handlers());
        recorder.start();
        const Sender sender;
        sender.send(port, "last");
        CHECK(seen.waitFor(1));
    }
    CHECK_EQ(text(journal.rows().size()), "1");
}

}  // namespace

int main()
{
    const Deadline deadline(120s, "tst_recorder");
    datagramsInOrderAfterCommit();
    destinations();
    withoutJournal();
    libraryTexts();
    indexesBehindItsWrites();
    sizeLimit();
    portTaken();
    stopWritesPending();
    destructorStops();
    std::printf("%s\n", checkFailures() == 0 ? "PASS" : "FAILED");
    return checkFailures() == 0 ? 0 : 1;
}
