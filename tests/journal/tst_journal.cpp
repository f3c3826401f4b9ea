// The event journal on its own: created on first use, entries and markers
// kept, the query's conditions, a journal that must not be touched left
// byte for byte as it was, a writer and a reader in two processes, and a
// writer killed at a random moment. No Qt, so that it also runs in the
// builds without it (32-bit Windows).
//
//   tst_journal                              every check below
//   tst_journal --writer PATH SIZE BATCHES   writes BATCHES batches of SIZE
//                                            entries, printing "<last id> <batch>"
//                                            once each has committed
#include "childprocess.h"
#include "journal.h"
#include "schema.h"
#include "tempfolder.h"
#include "blockgrams.h"
#include "blockindexer.h"
#include "pruning.h"
#include "retainer.h"
#include "waituntil.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <process.h>
#define getpid _getpid
#include <windows.h>
#else
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;
using journal::Entry;
using journal::Journal;
using journal::JournalError;
using journal::Kind;
using journal::Query;

int failures = 0;

#define CHECK(condition) check((condition), #condition, __FILE__, __LINE__)

bool check(bool ok, const char* what, const char* file, int line)
{
    if (!ok) {
        std::printf("FAIL %s:%d: %s\n", file, line, what);
        ++failures;
    }
    return ok;
}

void note(const std::string& text)
{
    std::printf("  %s\n", text.c_str());
}

// ---- files ---------------------------------------------------------------

std::string contents(const std::string& path)
{
    if (!std::filesystem::is_regular_file(fromUtf8(path)))
        return "(not a file)";
    std::ifstream in(fromUtf8(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view bytes)
{
    std::ofstream out(fromUtf8(path), std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool contains(std::string_view text, std::string_view part)
{
    return text.find(part) != std::string_view::npos;
}

// ---- SQLite beside the journal, to look at and to make files ------------

// The first column of the first row, as text; "error: ..." on a failure.
std::string sqlValue(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string value;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        value = std::string("error: ") + sqlite3_errmsg(db);
    } else {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            value = std::string("error: ") + sqlite3_errmsg(db);
        } else {
            const int result = sqlite3_step(statement);
            if (result == SQLITE_ROW) {
                const unsigned char* text = sqlite3_column_text(statement, 0);
                value = text ? reinterpret_cast<const char*>(text) : "";
            } else if (result != SQLITE_DONE) {
                value = std::string("error: ") + sqlite3_errmsg(db);
            }
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return value;
}

bool sqlRun(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        std::printf("  sqlite: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

// ---- entries -------------------------------------------------------------

Entry datagram(std::int64_t timeMs, std::string peer, int port, std::string bytes)
{
    Entry e;
    e.timeMs = timeMs;
    e.kind = Kind::Datagram;
    e.peer = std::move(peer);
    e.peerPort = port;
    e.bytes = std::move(bytes);
    return e;
}

// A datagram that was sent to the local address to, port toPort.
Entry sentTo(Entry e, std::string to, int toPort)
{
    e.to = std::move(to);
    e.toPort = toPort;
    return e;
}

Entry libraryText(std::int64_t timeMs, std::string bytes)
{
    Entry e;
    e.timeMs = timeMs;
    e.kind = Kind::LibraryText;
    e.bytes = std::move(bytes);
    return e;
}

bool same(const Entry& a, const Entry& b)
{
    return a.id == b.id && a.timeMs == b.timeMs && a.kind == b.kind && a.peer == b.peer &&
           a.peerPort == b.peerPort && a.bytes == b.bytes && a.to == b.to && a.toPort == b.toPort;
}

// A row's destination as "ADDR:PORT" (":0" for none).
std::string destination(const Entry& e)
{
    return e.to + ":" + std::to_string(e.toPort);
}

std::vector<Entry> readAll(const Journal& j, const Query& q = {})
{
    std::vector<Entry> rows;
    j.read(q, [&](const Entry& e) { rows.push_back(e); });
    return rows;
}

std::vector<std::int64_t> ids(const std::vector<Entry>& rows)
{
    std::vector<std::int64_t> result;
    for (const Entry& e : rows)
        result.push_back(e.id);
    return result;
}

std::string describe(const std::vector<std::int64_t>& list)
{
    std::string text = "[";
    for (std::int64_t id : list) {
        if (text.size() > 1)
            text += ' ';
        text += std::to_string(id);
    }
    text += ']';
    return text;
}

// The batch an entry came from, from its bytes "batch <tag>:B I".
std::string batchOf(const Entry& e)
{
    return e.bytes.substr(0, e.bytes.rfind(' '));
}

// Every batch seen is whole: a reader never sees a part of a transaction.
// A window of the last rows may cut the oldest batch in it.
bool wholeBatchesOf(const std::vector<Entry>& rows, int size, bool firstMayBeCut = false)
{
    std::map<std::string, int> counts;
    for (const Entry& e : rows)
        ++counts[batchOf(e)];
    if (firstMayBeCut && !rows.empty())
        counts.erase(batchOf(rows.front()));
    return std::all_of(counts.begin(), counts.end(), [&](const auto& c) { return c.second == size; });
}

bool wholeBatches(const std::vector<Entry>& rows, int size)
{
    return wholeBatchesOf(rows, size);
}

// ---- the tests -----------------------------------------------------------

void createdOnFirstUse()
{
    TempFolder folder;
    const std::string path = folder.file("a/b/journal.sqlite");
    {
        Journal j(path);
        CHECK(j.path() == path);
        CHECK(j.lastId() == 0);
        CHECK(readAll(j).empty());
    }
    CHECK(std::filesystem::is_regular_file(fromUtf8(path)));
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "PRAGMA journal_mode") == "wal");
    CHECK(sqlValue(path, "PRAGMA integrity_check") == "ok");
    CHECK(sqlValue(path, "SELECT count(*) FROM sqlite_master WHERE name = 'entry_time'") == "1");

    // A name outside ASCII, in UTF-8, on every system.
    const std::string wide = folder.file("日志 Ünïcode/journal.sqlite");
    try {
        Journal j(wide);
        Entry e = datagram(1, "127.0.0.1", 1, "x");
        j.write({&e, 1});
    } catch (const JournalError& e) {
        CHECK(!"a journal in a folder named outside ASCII");
        note(e.what());
    }
    CHECK(std::filesystem::is_regular_file(fromUtf8(wide)));
    CHECK(Journal(wide).lastId() == 1);

    // A reader that must not create one: the journal that is there opens,
    // a missing one is an error and nothing is made.
    CHECK(Journal(path, Journal::Open::Existing).lastId() == 0);
    const std::string missing = folder.file("c/journal.sqlite");
    std::string message;
    try {
        Journal j(missing, Journal::Open::Existing);
    } catch (const JournalError& e) {
        message = e.what();
    }
    if (!CHECK(contains(message, missing) && contains(message, "no journal")))
        note("missing journal: \"" + message + "\"");
    CHECK(!std::filesystem::exists(fromUtf8(folder.file("c"))));
}

void writesAndReadsBack()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    std::vector<Entry> first = {
        sentTo(datagram(1765897445123, "127.0.0.1", 41234, std::string("\x01\x02\x00\xff report", 12)), "127.0.0.1",
               50000),
        sentTo(datagram(1765897445124, "10.0.0.7", 65535, ""), "127.0.0.2", 65535),  // empty datagram
        libraryText(1765897445125, "\xc4\xfa\xba\xc3"),  // GBK
        datagram(-5, "127.0.0.2", 1, std::string(8192, '\xc8')),
    };
    std::vector<Entry> second = {sentTo(datagram(1765897446000, "127.0.0.1", 50000, "later"), "0.0.0.0", 1)};
    {
        Journal j(path);
        j.write(first);
        j.write(second);
        j.write(std::span<Entry>());  // nothing, no error
        CHECK(first[0].id > 0);
        for (std::size_t i = 1; i < first.size(); ++i)
            CHECK(first[i].id == first[i - 1].id + 1);
        CHECK(second[0].id == first.back().id + 1);
        CHECK(j.lastId() == second[0].id);
    }
    // Across a reopen, every field as written: a datagram's destination
    // (0.0.0.0 for an address not given), none for a library text.
    Journal j(path);
    const std::vector<Entry> rows = readAll(j);
    std::vector<Entry> written = first;
    written.push_back(second[0]);
    written[3].to = "0.0.0.0";
    CHECK(rows.size() == written.size());
    for (std::size_t i = 0; i < std::min(rows.size(), written.size()); ++i)
        CHECK(same(rows[i], written[i]));
    const std::vector<std::string> destinations = {"127.0.0.1:50000", "127.0.0.2:65535", ":0", "0.0.0.0:0",
                                                   "0.0.0.0:1"};
    for (std::size_t i = 0; i < std::min(rows.size(), destinations.size()); ++i)
        if (!CHECK(destination(rows[i]) == destinations[i]))
            note("row " + std::to_string(i) + ": " + destination(rows[i]));
    // A library text's destination given by mistake is not written.
    std::vector<Entry> text = {sentTo(libraryText(1, "t"), "127.0.0.1", 9)};
    j.write(text);
    CHECK(sqlValue(path, "SELECT to_addr || ':' || to_port FROM entry WHERE id = " + std::to_string(text[0].id)) ==
          ":0");
    CHECK(destination(readAll(j).back()) == ":0");
}

// One failing entry in a batch: none of the batch is kept and no id is set.
void aBatchIsAllOrNone()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal j(path);
    std::vector<Entry> before = {datagram(1, "127.0.0.1", 1, "kept")};
    j.write(before);
    CHECK(sqlRun(path, "CREATE TRIGGER refuse BEFORE INSERT ON entry WHEN NEW.peer = '0.0.0.0' "
                       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
    std::vector<Entry> batch = {datagram(2, "127.0.0.1", 1, "a"), datagram(3, "127.0.0.1", 1, "b"),
                                datagram(4, "0.0.0.0", 1, "refused")};
    bool threw = false;
    try {
        j.write(batch);
    } catch (const JournalError& e) {
        threw = true;
        CHECK(contains(e.what(), path));
        CHECK(contains(e.what(), "refused by the test"));
    }
    CHECK(threw);
    CHECK(batch[0].id == 0 && batch[1].id == 0 && batch[2].id == 0);
    CHECK(ids(readAll(j)) == std::vector<std::int64_t>{before[0].id});
    CHECK(j.lastId() == before[0].id);
    // And the journal goes on.
    std::vector<Entry> after = {datagram(5, "127.0.0.1", 1, "after")};
    j.write(after);
    CHECK(ids(readAll(j)) == (std::vector<std::int64_t>{before[0].id, after[0].id}));
}

void queries()
{
    TempFolder folder;
    Journal j(folder.file("journal.sqlite"));
    // ids 1..9, in time order but for id 8 (an earlier clock).
    std::vector<Entry> rows = {
        datagram(1000, "127.0.0.1", 1, "report one"),                         // 1
        datagram(2000, "127.0.0.2", 2, "\xc8 status"),                        // 2
        datagram(2000, "127.0.0.1", 3, ""),                                   // 3 empty: a report
        libraryText(3000, "library text"),                                    // 4
        datagram(4000, "127.0.0.2", 4, "\xc9 report"),                        // 5
        datagram(5000, "127.0.0.1", 5, std::string("\x00\xc8", 2)),          // 6 0xC8 not first: a report
        datagram(6000, "127.0.0.1", 6, "\xc8"),                               // 7 status
        datagram(500, "127.0.0.2", 7, "earlier clock"),                       // 8
        datagram(7000, "127.0.0.10", 8, "peer with a longer address"),        // 9
    };
    j.write(rows);
    CHECK(rows.front().id == 1 && rows.back().id == 9);

    struct Row {
        const char* name;
        Query query;
        std::vector<std::int64_t> expected;
    };
    auto q = [](auto&& set) {
        Query query;
        set(query);
        return query;
    };
    const Row table[] = {
        {"everything", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"since-inclusive", q([](Query& x) { x.sinceMs = 2000; }), {2, 3, 4, 5, 6, 7, 9}},
        {"until-exclusive", q([](Query& x) { x.untilMs = 2000; }), {1, 8}},
        {"since-until", q([](Query& x) { x.sinceMs = 2000; x.untilMs = 5000; }), {2, 3, 4, 5}},
        {"empty-range", q([](Query& x) { x.sinceMs = 3000; x.untilMs = 3000; }), {}},
        {"peer-exact", q([](Query& x) { x.peer = "127.0.0.1"; }), {1, 3, 6, 7}},
        {"peer-unknown", q([](Query& x) { x.peer = "127.0.0.3"; }), {}},
        {"after-id", q([](Query& x) { x.afterId = 6; }), {7, 8, 9}},
        {"after-last-id", q([](Query& x) { x.afterId = 9; }), {}},
        {"reports-only", q([](Query& x) { x.reportsOnly = true; }), {1, 3, 5, 6, 8, 9}},
        {"last-3-oldest-first", q([](Query& x) { x.last = 3; }), {7, 8, 9}},
        {"last-more-than-there-are", q([](Query& x) { x.last = 100; }), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
        {"last-0", q([](Query& x) { x.last = 0; }), {}},
        {"last-negative", q([](Query& x) { x.last = -1; }), {}},
        {"limit-2", q([](Query& x) { x.limit = 2; }), {1, 2}},
        {"limit-0", q([](Query& x) { x.limit = 0; }), {}},
        {"last-then-limit", q([](Query& x) { x.last = 4; x.limit = 2; }), {6, 7}},
        {"last-of-matching-reports", q([](Query& x) { x.reportsOnly = true; x.last = 2; }), {8, 9}},
        {"peer-reports-since", q([](Query& x) { x.peer = "127.0.0.1"; x.reportsOnly = true; x.sinceMs = 2000; }),
         {3, 6}},
        {"after-id-limit", q([](Query& x) { x.afterId = 2; x.limit = 3; }), {3, 4, 5}},
        {"all-conditions",
         q([](Query& x) {
             x.sinceMs = 1000; x.untilMs = 7000; x.peer = "127.0.0.2"; x.afterId = 1;
             x.reportsOnly = true; x.last = 1; x.limit = 1;
         }),
         {5}},
    };
    for (const Row& row : table) {
        const std::vector<std::int64_t> got = ids(readAll(j, row.query));
        if (!CHECK(got == row.expected))
            note(std::string(row.name) + ": got " + describe(got) + ", expected " + describe(row.expected));
    }
}

// The time index is what a range query takes.
void aTimeRangeUsesTheIndex()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    { Journal j(path); }
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "EXPLAIN QUERY PLAN SELECT id FROM entry WHERE time_ms >= 5 AND time_ms < 9 ORDER BY id",
                       -1, &statement, nullptr);
    std::string details;
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        details += reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)) + std::string("; ");
    sqlite3_finalize(statement);
    sqlite3_close(db);
    if (!CHECK(contains(details, "entry_time")))
        note("plan: " + details);
}

void markers()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    {
        Journal j(path);
        CHECK(!j.marker("bridge"));
        j.setMarker("bridge", 42);
        j.setMarker("other", -7);
        CHECK(j.marker("bridge") == 42);
        j.setMarker("bridge", 43);
        CHECK(j.marker("bridge") == 43);
        CHECK(j.marker("other") == -7);
        CHECK(!j.marker("Bridge"));
        CHECK(!j.marker(""));
    }
    Journal j(path);
    CHECK(j.marker("bridge") == 43);
    CHECK(j.lastId() == 0);  // markers are not entries
}

// A bridge's loop: read what is new, and move its marker row by row from
// inside the read; writes from the callback too.
void callsFromInsideARead()
{
    TempFolder folder;
    Journal j(folder.file("journal.sqlite"));
    std::vector<Entry> rows = {datagram(1, "127.0.0.1", 1, "a"), datagram(2, "127.0.0.1", 1, "b"),
                               datagram(3, "127.0.0.1", 1, "c")};
    j.write(rows);
    int seen = 0;
    try {
        j.read({}, [&](const Entry& e) {
            ++seen;
            j.setMarker("delivered", e.id);
            CHECK(j.marker("delivered") == e.id);
            if (e.id == 2) {
                Entry more = libraryText(4, "written during a read");
                j.write({&more, 1});
                CHECK(j.lastId() == more.id);
            }
        });
    } catch (const JournalError& e) {
        CHECK(!"calls from inside a read");
        note(e.what());
    }
    CHECK(seen >= 3);
    CHECK(j.marker("delivered") >= 3);
    CHECK(readAll(j).size() == 4);
}

// The same query over and over, as a reader that polls for new rows asks it
// (its statement is kept between reads): each read sees what came since,
// one nested inside another of the same shape gets its own, and a read cut
// short by its callback leaves the next one whole.
void theSameQueryAgain()
{
    TempFolder folder;
    Journal j(folder.file("journal.sqlite"));
    std::vector<std::int64_t> seen;
    std::int64_t cursor = 0;
    for (int n = 1; n <= 7; ++n) {
        Entry row = datagram(n, "127.0.0.1", 1, "r" + std::to_string(n));
        j.write({&row, 1});
        Query q;
        q.afterId = cursor;
        q.limit = 2;
        j.read(q, [&](const Entry& e) { seen.push_back(e.id); cursor = e.id; });
    }
    CHECK(seen == (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7}));

    Query q;
    q.afterId = 4;
    std::vector<std::int64_t> outer, inner;
    j.read(q, [&](const Entry& e) {
        outer.push_back(e.id);
        if (e.id == 5)
            j.read(q, [&](const Entry& nested) { inner.push_back(nested.id); });
    });
    CHECK(outer == (std::vector<std::int64_t>{5, 6, 7}));
    CHECK(inner == (std::vector<std::int64_t>{5, 6, 7}));

    try {
        j.read(q, [](const Entry&) { throw std::runtime_error("enough"); });
        CHECK(!"the callback's exception comes through");
    } catch (const std::runtime_error& e) {
        CHECK(std::string(e.what()) == "enough");
    }
    CHECK(readAll(j, q).size() == 3);
}

// One object shared by two threads, and a second connection on a third:
// the calls take turns, the connections do not fail each other.
void threadsAndConnections()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal shared(path);
    Journal other(path);
    const int size = 10;
    const int batches = 200;
    std::atomic<bool> done{false};
    std::atomic<int> errors{0};
    std::atomic<int> partial{0};
    const auto reader = [&](const Journal& j) {
        try {
            while (!done) {
                if (!wholeBatchesOf(readAll(j, [] { Query q; q.last = 100; return q; }()), size, true))
                    ++partial;
                j.lastId();
            }
        } catch (const JournalError& e) {
            ++errors;
            note(e.what());
        }
    };
    std::thread sharedReader(reader, std::cref(shared));
    std::thread otherReader(reader, std::cref(other));
    try {
        for (int b = 0; b < batches; ++b) {
            std::vector<Entry> batch;
            for (int i = 0; i < size; ++i)
                batch.push_back(datagram(b, "127.0.0.1", 1, "batch " + std::to_string(b) + " " + std::to_string(i)));
            shared.write(batch);
            shared.setMarker("written", b);
        }
    } catch (const JournalError& e) {
        ++errors;
        note(e.what());
    }
    done = true;
    sharedReader.join();
    otherReader.join();
    CHECK(errors == 0);
    CHECK(partial == 0);
    CHECK(other.lastId() == std::int64_t{size} * batches);
    CHECK(other.marker("written") == batches - 1);
}

void defaultPath()
{
#ifdef _WIN32
    const wchar_t* saved = _wgetenv(L"LOCALAPPDATA");
    const std::wstring restore = saved ? saved : L"";
    _wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\\u5f20\u4e09\\AppData\\Local");
    CHECK(Journal::defaultPath() == "C:\\Users\\\xe5\xbc\xa0\xe4\xb8\x89\\AppData\\Local\\qm-tav-r8\\journal.sqlite");
    _wputenv_s(L"LOCALAPPDATA", L"");
    bool threw = false;
    try {
        Journal::defaultPath();
    } catch (const JournalError& e) {
        threw = contains(e.what(), "LOCALAPPDATA");
    }
    CHECK(threw);
    _wputenv_s(L"LOCALAPPDATA", restore.c_str());
#else
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string restoreData = savedData ? savedData : "";
    const char* savedHome = std::getenv("HOME");
    const std::string restoreHome = savedHome ? savedHome : "";

    setenv("HOME", "/home/someone", 1);
    const struct {
        const char* name;
        const char* dataHome;  // nullptr: unset
        const char* expected;
    } table[] = {
        {"set", "/data/home", "/data/home/qm-tav-r8/journal.sqlite"},
        {"unset", nullptr, "/home/someone/.local/share/qm-tav-r8/journal.sqlite"},
        {"empty", "", "/home/someone/.local/share/qm-tav-r8/journal.sqlite"},
        {"relative-ignored", "data", "/home/someone/.local/share/qm-tav-r8/journal.sqlite"},
        {"utf8", "/d\xc3\xa4ta", "/d\xc3\xa4ta/qm-tav-r8/journal.sqlite"},
    };
    for (const auto& row : table) {
        if (row.dataHome)
            setenv("XDG_DATA_HOME", row.dataHome, 1);
        else
            unsetenv("XDG_DATA_HOME");
        const std::string got = Journal::defaultPath();
        if (!CHECK(got == row.expected))
            note(std::string(row.name) + ": " + got);
    }
    if (savedData)
        setenv("XDG_DATA_HOME", restoreData.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    if (savedHome)
        setenv("HOME", restoreHome.c_str(), 1);
    else
        unsetenv("HOME");
#endif
}

// ---- journals that must be left alone ------------------------------------

// Runs the checks in fn as a user without the right to override file
// permissions: directly for an ordinary user; for root, in a child process
// that has given up root (root may write where the bits say no).
template <typename Fn>
void withoutPrivilege(Fn fn)
{
#ifdef _WIN32
    fn();
#else
    if (geteuid() != 0) {
        fn();
        return;
    }
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
        const uid_t nobody = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0) {
            std::printf("FAIL cannot give up root to check permissions\n");
            _exit(1);
        }
        failures = 0;
        fn();
        std::fflush(stdout);
        _exit(failures == 0 ? 0 : 1);
    }
    int status = 0;
    CHECK(pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0);
#endif
}

// Opening throws a JournalError that names the path and says why, and the
// file's bytes are as they were (and no journal has taken its place).
void refusedUntouched(const char* name, const std::string& path, std::string_view why)
{
    const std::string before = contents(path);
    std::string message;
    try {
        Journal j(path);
    } catch (const JournalError& e) {
        message = e.what();
    }
    CHECK(!message.empty());
    CHECK(contains(message, path));
    CHECK(contains(message, why));
    CHECK(contents(path) == before);
    note(std::string(name) + ": \"" + message + "\"");
}

std::string makeJournal(const TempFolder& folder, const std::string& name)
{
    const std::string path = folder.file(name);
    Journal j(path);
    std::vector<Entry> rows = {datagram(1, "127.0.0.1", 1, "kept")};
    j.write(rows);
    return path;
}

void journalsLeftAlone()
{
    TempFolder folder;

    const std::string text = folder.file("text.sqlite");
    writeFile(text, "Just some notes, not a database at all. They stay as they are, every byte of them.\n");
    refusedUntouched("not-sqlite-text", text, "not an SQLite database");

    const std::string binary = folder.file("binary.sqlite");
    std::string noise(4096, '\0');
    std::mt19937 random(18);
    for (char& c : noise)
        c = static_cast<char>(random());
    writeFile(binary, noise);
    refusedUntouched("not-sqlite-binary", binary, "not an SQLite database");

    const std::string newer = makeJournal(folder, "newer.sqlite");
    CHECK(sqlRun(newer, "PRAGMA user_version = " + std::to_string(Journal::SchemaVersion + 1) +
                            "; PRAGMA wal_checkpoint(TRUNCATE);"));
    refusedUntouched("newer-schema", newer, "newer");

    const std::string foreign = folder.file("foreign.sqlite");
    CHECK(sqlRun(foreign, "CREATE TABLE accounts (name TEXT); INSERT INTO accounts VALUES ('x');"));
    refusedUntouched("another-programs-database", foreign, "not a journal");

    const std::string isFolder = folder.file("folder.sqlite");
    std::filesystem::create_directory(fromUtf8(isFolder));
    refusedUntouched("a-folder", isFolder, "cannot open");

#ifdef _WIN32
    note("skipped on Windows: the read-only folder and file rows (no such permission bits)");
#else
    // Read-only folders and files, for a user whom the bits bind.
    const std::string ro = folder.file("readonly");
    std::filesystem::create_directory(fromUtf8(ro));
    const std::string existing = makeJournal(folder, "readonly/journal.sqlite");
    const std::string roFile = makeJournal(folder, "writable/journal.sqlite");
    chmod(ro.c_str(), 0555);
    chmod(roFile.c_str(), 0444);
    chmod(folder.file("writable").c_str(), 0777);
    chmod(folder.path().c_str(), 0755);
    withoutPrivilege([&] {
        refusedUntouched("read-only-folder", existing, "cannot open");
        refusedUntouched("read-only-file", roFile, "read-only");
        const std::string fresh = ro + "/new/journal.sqlite";
        std::string message;
        try {
            Journal j(fresh);
        } catch (const JournalError& e) {
            message = e.what();
        }
        if (!CHECK(contains(message, fresh) && contains(message, "cannot create")))
            note("new journal in a read-only folder: \"" + message + "\"");
        CHECK(!std::filesystem::exists(fresh));
    });
    chmod(ro.c_str(), 0755);
#endif

    // The empty file a user may have made for it is taken as a new journal.
    const std::string empty = folder.file("empty.sqlite");
    writeFile(empty, "");
    try {
        Journal j(empty);
        CHECK(j.lastId() == 0);
    } catch (const JournalError& e) {
        CHECK(!"an empty file is a new journal");
        note(e.what());
    }
    CHECK(sqlValue(empty, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
}

// The files of a folder, by name, with their bytes.
std::map<std::string, std::string> folderFiles(const TempFolder& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& item : std::filesystem::directory_iterator(folder.path()))
        if (item.is_regular_file())
            files[utf8(item.path().filename())] = contents(utf8(item.path()));
    return files;
}

// A journal opened to be read: its rows read, nothing written; what is no
// journal is refused, and no file is changed either way. (In a folder it may
// write, SQLite's reader makes the journal's shared-memory index, an empty
// -wal and a -shm, where none is, as a writer would: that is how it follows
// one; where it may not write, nothing is made: test_cli.py.)
void openedToRead()
{
    TempFolder folder;
    const std::string path = makeJournal(folder, "journal.sqlite");
    writeFile(folder.file("empty.sqlite"), "");
    CHECK(sqlRun(folder.file("foreign.sqlite"), "CREATE TABLE accounts (name TEXT);"));
    const auto before = folderFiles(folder);
    {
        Journal reader(path, Journal::Open::ReadOnly);
        CHECK(reader.lastId() == 1);
        std::string bytes;
        reader.read({}, [&](const Entry& e) { bytes += e.bytes; });
        CHECK(bytes == "kept");
        std::vector<Entry> more = {datagram(2, "127.0.0.1", 1, "more")};
        for (const auto& change : {std::function<void()>([&] { reader.write(more); }),
                                   std::function<void()>([&] { reader.setMarker("m", 1); })}) {
            std::string message;
            try {
                change();
            } catch (const JournalError& e) {
                message = e.what();
            }
            CHECK(contains(message, path) && contains(message, "read only"));
        }
    }
    const struct {
        const char* name;
        std::string why;
    } refused[] = {{"empty.sqlite", "empty, not a journal"},
                   {"foreign.sqlite", "not a journal of this program"},
                   {"missing.sqlite", "no journal there"}};
    for (const auto& r : refused) {
        std::string message;
        try {
            Journal j(folder.file(r.name), Journal::Open::ReadOnly);
        } catch (const JournalError& e) {
            message = e.what();
        }
        if (!CHECK(contains(message, folder.file(r.name)) && contains(message, r.why)))
            note(std::string(r.name) + ": \"" + message + "\"");
    }
    auto after = folderFiles(folder);
    CHECK(after.erase("journal.sqlite-shm") <= 1);
    CHECK(!after.contains("journal.sqlite-wal") || after["journal.sqlite-wal"].empty());
    after.erase("journal.sqlite-wal");
    CHECK(after == before);
}

// A journal of version 1 (before writers were kept) is read as it is, and
// brought to this version by a writer: its rows stay, of no known writer,
// and count as every writer's.
void writersKept()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    CHECK(sqlRun(path, std::string(journal::schemaSteps()[0]) + "PRAGMA application_id = " +
                           std::to_string(journal::ApplicationId) + "; PRAGMA user_version = 1;"
                           "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes) VALUES (1, 0, '', 0, 'old');"));
    const auto texts = [&](const Journal& j, std::optional<std::string> writer) {
        Query query;
        query.writer = std::move(writer);
        std::string all;
        j.read(query, [&](const Entry& e) { all += e.bytes + " "; });
        return all;
    };
    CHECK(texts(Journal(path, Journal::Open::ReadOnly), {}) == "old ");
    CHECK(sqlValue(path, "PRAGMA user_version") == "1");
    {
        Journal j(path);
        std::vector<Entry> rows = {datagram(2, "127.0.0.1", 1, "mine"), datagram(3, "127.0.0.1", 1, "theirs")};
        rows[0].writer = "bridge";
        rows[1].writer = "listen";
        j.write(rows);
        CHECK(texts(j, {}) == "old mine theirs ");
        CHECK(texts(j, "bridge") == "old mine ");
        CHECK(texts(j, "listen") == "old theirs ");
    }
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "SELECT group_concat(writer, ',') FROM entry") == ",bridge,listen");
}

// Actions: an attempt written first and completed after; a journal of
// version 2 (before actions were kept) is read as it is, with none, and
// brought to this version by a writer with its rows kept.
void actionsKept()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    CHECK(sqlRun(path, std::string(journal::schemaSteps()[0]) + journal::schemaSteps()[1] +
                           "PRAGMA application_id = " + std::to_string(journal::ApplicationId) +
                           "; PRAGMA user_version = 2;"
                           "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer) "
                           "VALUES (1, 0, '127.0.0.1', 9, 'old', 'listen');"));
    const auto actions = [](const Journal& j, const journal::ActionQuery& query) {
        std::string all;
        j.readActions(query, [&](const journal::Action& a) {
            all += std::to_string(a.id) + ":" + a.target + ":" + (a.result.empty() ? "attempt" : a.result) + ":" +
                   (a.sent ? std::to_string(*a.sent) : "null") + " ";
        });
        return all;
    };
    CHECK(actions(Journal(path, Journal::Open::ReadOnly), {}) == "");
    CHECK(sqlValue(path, "PRAGMA user_version") == "2");

    Journal j(path);
    journal::Action a;
    a.timeMs = 1000;
    a.program = "open-door";
    a.action = "door-open";
    a.who = "root";
    a.whoBasis = "local-user";
    a.origin = "desk";
    a.target = "127.0.0.1:65534";
    j.writeAction(a);
    CHECK(a.id == 1);
    CHECK(actions(j, {}) == "1:127.0.0.1:65534:attempt:null ");
    a.result = "sent";
    a.sent = 36;
    j.finishAction(a);
    journal::Action refused = a;
    refused.timeMs = 2000;
    refused.target = "10.0.0.9:1";
    refused.result = "refused";
    refused.sent.reset();
    refused.detail = "not allowed";
    j.writeAction(refused);
    journal::Action failed = a;
    failed.timeMs = 3000;
    failed.result = "failed";
    failed.sent = -1;
    j.writeAction(failed);

    CHECK(actions(j, {}) == "1:127.0.0.1:65534:sent:36 2:10.0.0.9:1:refused:null 3:127.0.0.1:65534:failed:-1 ");
    journal::ActionQuery range;
    range.sinceMs = 2000;
    range.untilMs = 3000;
    CHECK(actions(j, range) == "2:10.0.0.9:1:refused:null ");
    journal::ActionQuery page;  // newest first by pages: the 2 before id 3
    page.beforeId = 3;
    page.last = 2;
    CHECK(actions(j, page) == "1:127.0.0.1:65534:sent:36 2:10.0.0.9:1:refused:null ");
    page.last = 1;
    CHECK(actions(j, page) == "2:10.0.0.9:1:refused:null ");

    // The reports of before stay, and their writer.
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "SELECT group_concat(writer || ':' || bytes, ',') FROM entry") == "listen:old");
    bool read = false;
    Journal(path, Journal::Open::ReadOnly).readActions({}, [&](const journal::Action& x) {
        read = read || (x.id == 1 && x.who == "root" && x.whoBasis == "local-user" && x.origin == "desk" &&
                        x.program == "open-door" && x.action == "door-open" && x.timeMs == 1000);
    });
    CHECK(read);
    // A reader changes nothing.
    bool refusedToReader = false;
    try {
        Journal(path, Journal::Open::ReadOnly).writeAction(a);
    } catch (const JournalError&) {
        refusedToReader = true;
    }
    CHECK(refusedToReader);
}

// A journal of version 4 (before the datagrams' destinations were kept) is
// read as it is, its datagrams sent to 0.0.0.0 and the report port, in
// every way a read takes; a writer brings it to this version, its rows
// kept as they were, and keeps the destination of the rows it writes.
void destinationsKept()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    std::string steps;
    for (std::size_t i = 0; i < 4; ++i)
        steps += journal::schemaSteps()[i];
    CHECK(sqlRun(path, steps + "PRAGMA application_id = " + std::to_string(journal::ApplicationId) +
                           "; PRAGMA user_version = 4;"
                           "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer) VALUES"
                           " (1, 0, '127.0.0.1', 9, CAST('Door OPEN' AS BLOB), 'listen'),"
                           " (2, 1, '', 0, CAST('Library OPEN' AS BLOB), 'agent'),"
                           " (3, 0, '127.0.0.3', 7, x'c8', 'bridge');"));
    // Every row, and the rows that each kind of read takes (the last ones,
    // a text through the index of blocks, a time range), as "id ADDR:PORT".
    const auto shown = [](const Journal& j) {
        std::string text;
        const auto add = [&](const Entry& e) { text += std::to_string(e.id) + " " + destination(e) + ", "; };
        j.read({}, add);
        Query last;
        last.last = 1;
        j.read(last, add);
        Query open;
        open.text = "OPEN";
        j.read(open, add);
        Query range;
        range.sinceMs = 3;
        j.read(range, add);
        for (const journal::Sender& s : j.senders())
            text += s.peer + " " + destination(s.last) + ", ";
        return text;
    };
    const std::string before = "1 0.0.0.0:50000, 2 :0, 3 0.0.0.0:50000, 3 0.0.0.0:50000, 1 0.0.0.0:50000, "
                               "2 :0, 3 0.0.0.0:50000, 127.0.0.3 0.0.0.0:50000, 127.0.0.1 0.0.0.0:50000, ";
    {
        const std::string read = shown(Journal(path, Journal::Open::ReadOnly));
        if (!CHECK(read == before))
            note("version 4, read: " + read);
    }
    CHECK(sqlValue(path, "PRAGMA user_version") == "4");

    Journal j(path);
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "SELECT group_concat(id || ':' || kind || ':' || peer || ':' || peer_port || ':' || writer ||"
                         " ':' || hex(bytes), ',') FROM entry") ==
          "1:0:127.0.0.1:9:listen:446F6F72204F50454E,2:1::0:agent:4C696272617279204F50454E,3:0:127.0.0.3:7:bridge:C8");
    {
        const std::string read = shown(j);
        if (!CHECK(read == before))
            note("version 5, written before: " + read);
    }
    std::vector<Entry> more = {sentTo(datagram(4, "127.0.0.3", 7, "Gate OPEN"), "127.0.0.2", 50123)};
    j.write(more);
    const std::string after = "1 0.0.0.0:50000, 2 :0, 3 0.0.0.0:50000, 4 127.0.0.2:50123, 4 127.0.0.2:50123, "
                              "1 0.0.0.0:50000, 2 :0, 4 127.0.0.2:50123, 3 0.0.0.0:50000, 4 127.0.0.2:50123, "
                              "127.0.0.3 127.0.0.2:50123, 127.0.0.1 0.0.0.0:50000, ";
    for (const bool writer : {true, false}) {
        const std::string read = writer ? shown(j) : shown(Journal(path, Journal::Open::ReadOnly));
        if (!CHECK(read == after))
            note(std::string(writer ? "the writer" : "a reader") + ", a row written with its destination: " + read);
    }
}

// ---- the index of blocks ---------------------------------------------------

// The journal as it was before the index (version 3): what a search there
// finds is what the row-by-row search finds.
void withoutTheIndex(const std::string& path)
{
    CHECK(sqlRun(path, "DROP TABLE entry_block; DROP TABLE entry_sender; ALTER TABLE entry DROP COLUMN to_addr;"
                       " ALTER TABLE entry DROP COLUMN to_port; PRAGMA user_version = 3;"));
}

// Indexes every full block the index does not hold yet, a few at a time.
void indexAll(Journal& j)
{
    while (j.indexBlocks(2) > 0) {
    }
}

std::vector<Entry> searchRows()
{
    std::vector<Entry> rows = {
        // 门禁 3号 刷卡开门 张伟
        datagram(100001, "127.0.0.1", 1, "\xc3\xc5\xbd\xfb 3\xba\xc5 \xcb\xa2\xbf\xa8\xbf\xaa\xc3\xc5 \xd5\xc5\xce\xb0"),
        datagram(100002, "127.0.0.2", 2, "Door OPEN by Card"),
        datagram(100003, "127.0.0.1", 3, "door open by card"),
        // A status datagram shows no text, whatever follows its first byte.
        datagram(100004, "127.0.0.1", 4, "\xc8\xc3\xc5\xbd\xfb \xcb\xa2\xbf\xa8\xbf\xaa\xc3\xc5 Door OPEN"),
        libraryText(100005, std::string("ctl\0\xc3\xc5\xbd\xfb\xb1\xa8\xbe\xaf xyz", 15)),  // ctl NUL 门禁报警 xyz
        datagram(100006, "127.0.0.2", 6, "100% _under_ \"quoted\" *star* a'b (NEAR) x:y ^z -w OR"),
        datagram(100007, "127.0.0.1", 7, std::string("before\0after", 12)),  // a report's text ends at a NUL
        datagram(100008, "127.0.0.1", 8, "\x81" "123"),                      // a lead byte alone: U+FFFD 123
        datagram(100009, "127.0.0.1", 9, "ABC\xc3\xc5\xbd\xfb" "abc aaaaaa"),  // ABC门禁abc aaaaaa
        datagram(100010, "127.0.0.2", 10, ""),
        libraryText(100011, "\xbf\xd8\xd6\xc6\xc6\xf7 \xbf\xaa\xc3\xc5 ok"),  // 控制器 开门 ok
    };
    // A long report: its text is its first 1024 bytes.
    std::string longText;
    for (int i = 0; longText.size() < 1100; ++i)
        longText += "segment " + std::to_string(i) + " ";
    longText.replace(1016, 16, "CUTHERE!TAILMARK");
    rows.push_back(datagram(100012, "127.0.0.1", 12, longText));
    return rows;
}

// Every search as it was before the index: through the blocks that may hold
// them, the same rows as row by row (a journal of version 3 with the same
// rows), for every kind of text and with every other condition, whether the
// index holds the block of the rows searched or not.
void textSearchWithAndWithoutTheIndex()
{
    TempFolder folder;
    const std::string indexed = folder.file("indexed.sqlite");
    const std::string scanned = folder.file("scanned.sqlite");
    const std::string emptied = folder.file("emptied.sqlite");
    const std::string halfway = folder.file("halfway.sqlite");
    std::vector<Entry> rows = searchRows();
    const std::string longText = rows.back().bytes;
    {
        Journal j(indexed);
        // More than a time range is looked for through the time index, at
        // times before the rows searched.
        std::vector<Entry> filler;
        for (int i = 0; i < 20050; ++i)
            filler.push_back(datagram(10 + i, "127.0.0.3", 3, "filler " + std::to_string(i)));
        j.write(filler);
        j.write(rows);
        // Written last, with a clock far behind: among the filler's times.
        std::vector<Entry> late = {datagram(15, "127.0.0.3", 3, "filler late")};
        j.write(late);
        rows.push_back(late.front());
        // Then a block's worth of others, later, so that the block of the
        // rows searched is full.
        std::vector<Entry> trailer;
        for (int i = 0; i < Journal::BlockIds + 100; ++i)
            trailer.push_back(datagram(200000 + i, "127.0.0.4", 4, "zz " + std::to_string(i)));
        j.write(trailer);
        rows.insert(rows.end(), trailer.begin(), trailer.end());
        CHECK(j.indexedUpTo() == 0);
    }
    std::filesystem::copy_file(fromUtf8(indexed), fromUtf8(scanned));
    std::filesystem::copy_file(fromUtf8(indexed), fromUtf8(halfway));
    withoutTheIndex(scanned);
    const std::int64_t searchedBlock = rows.front().id >> Journal::BlockBits;
    {
        Journal j(indexed);
        indexAll(j);
        CHECK(j.indexedUpTo() == ((j.lastId() >> Journal::BlockBits) << Journal::BlockBits) - 1);
        CHECK(j.indexedUpTo() > rows[searchRows().size() - 1].id);
        CHECK(j.indexBlocks(1000) == 0);
    }
    // The index holds the blocks before that of the rows searched; they are
    // read one by one.
    {
        Journal j(halfway);
        CHECK(j.indexBlocks(searchedBlock) == searchedBlock);
        CHECK(j.indexedUpTo() == (searchedBlock << Journal::BlockBits) - 1);
    }
    // An index whose blocks hold nothing: what is found through it, is not
    // found.
    std::filesystem::copy_file(fromUtf8(indexed), fromUtf8(emptied));
    CHECK(sqlRun(emptied, "UPDATE entry_block SET grams = zeroblob(length(grams))"));

    const std::string needles[] = {
        "\xe5\x88\xb7\xe5\x8d\xa1\xe5\xbc\x80\xe9\x97\xa8",  // 刷卡开门
        "\xe5\x88\xb7\xe5\x8d\xa1",                          // 刷卡: two characters
        "\xe9\x97\xa8",                                      // 门: one
        "\xe9\x97\xa8\xe7\xa6\x81",                          // 门禁
        "\xe9\x97\xa8\xe7\xa6\x81\xe6\x8a\xa5\xe8\xad\xa6",  // 门禁报警: after a NUL in a library text
        "C\xe9\x97\xa8\xe7\xa6\x81" "a",                     // C门禁a: across ASCII and Chinese
        "OPEN", "open", "Open", "Door", "door", "by Card", "BY CARD", "or", "OR", "oo", "o",
        "%", "100%", "%_", "_under_", "_", "\"quoted\"", "\"", "\"\"", "*star*", "*", "a'b", "(NEAR)", "x:y",
        "^z", "-w", " OR",
        "after", "before", std::string("ctl\0\xe9\x97\xa8", 7),  // a NUL in the text searched for
        "\xef\xbf\xbd" "12",                                     // U+FFFD 12: a lead byte alone
        "\xef\xbf\xbe" "12",                                     // U+FFFE 12: no row has it
        "\xff" "abc",                                            // not UTF-8
        "aaaa", "aaa", "aaaaaaa",
        longText.substr(200, 300),  // long
        "CUTHERE!", "TAILMARK", "segment 1", "segment 99",
        "", "not there at all", "filler", "filler 1", "r 2", "er", "late",
    };
    // Every condition with each: pages, ids, a peer, reports only, and
    // time ranges both short (through the time index) and long (more rows
    // than the time index is used for).
    struct Shape {
        const char* name;
        Query query;
    };
    auto q = [](auto&& set) {
        Query query;
        set(query);
        return query;
    };
    const std::int64_t first = rows.front().id;
    const Shape shapes[] = {
        {"all", {}},
        {"last-2", q([](Query& x) { x.last = 2; })},
        {"limit-1", q([](Query& x) { x.limit = 1; })},
        {"before", q([&](Query& x) { x.beforeId = first + 8; x.last = 3; })},
        {"after", q([&](Query& x) { x.afterId = first + 1; })},
        {"peer", q([](Query& x) { x.peer = "127.0.0.1"; x.last = 100; })},
        {"reports", q([](Query& x) { x.reportsOnly = true; x.last = 100; })},
        {"short-range", q([](Query& x) { x.sinceMs = 100002; x.untilMs = 100010; x.last = 100; })},
        {"long-range", q([](Query& x) { x.sinceMs = 0; x.untilMs = 100011; x.last = 100; })},
        {"long-range-all", q([](Query& x) { x.sinceMs = 5; x.peer = "127.0.0.1"; })},
        {"busy-peer", q([](Query& x) { x.peer = "127.0.0.3"; x.last = 5; })},
        {"busy-peer-before", q([&](Query& x) { x.peer = "127.0.0.3"; x.beforeId = first - 5000; x.last = 5; })},
        {"long-range-late", q([](Query& x) { x.sinceMs = 0; x.untilMs = 20100; x.last = 3; })},
        {"long-range-late-peer", q([](Query& x) { x.sinceMs = 12; x.untilMs = 20100; x.peer = "127.0.0.3"; x.limit = 3; })},
    };
    const Journal withIndex(indexed, Journal::Open::ReadOnly);
    const Journal withoutIndex(scanned, Journal::Open::ReadOnly);
    const Journal emptiedIndex(emptied, Journal::Open::ReadOnly);
    const Journal halfIndexed(halfway, Journal::Open::ReadOnly);
    int foundSomewhere = 0;  // the rows are what the table means them to be
    for (const std::string& needle : needles) {
        // What the rows show, searched here.
        std::vector<std::int64_t> expected;
        for (const Entry& e : rows) {
            const std::optional<std::string> text = journal::entryText(e.kind, e.bytes);
            if (text && text->find(needle) != std::string::npos)
                expected.push_back(e.id);
        }
        Query plain;
        plain.text = needle;
        plain.afterId = rows.front().id - 1;
        const std::vector<std::int64_t> got = ids(readAll(withIndex, plain));
        foundSomewhere += !expected.empty();
        if (!CHECK(got == expected))
            note("'" + needle + "': " + describe(got) + ", expected " + describe(expected));
        // The index answers every text of well-formed UTF-8 but the empty
        // one: an emptied one finds none of them.
        const bool byIndex = !needle.empty() && needle[0] != '\xff';
        const std::vector<std::int64_t> fromEmptied = ids(readAll(emptiedIndex, plain));
        if (!CHECK(byIndex ? fromEmptied.empty() : fromEmptied == expected))
            note("'" + needle + "' " + (byIndex ? "not through the index" : "through the index") + ": " +
                 describe(fromEmptied));
        for (const Shape& shape : shapes) {
            Query query = shape.query;
            query.text = needle;
            const std::vector<std::int64_t> a = ids(readAll(withIndex, query));
            const std::vector<std::int64_t> b = ids(readAll(withoutIndex, query));
            const std::vector<std::int64_t> c = ids(readAll(halfIndexed, query));
            if (!CHECK(a == b && c == b))
                note(std::string(shape.name) + " '" + needle + "': " + describe(a) + " with the index, " + describe(c) +
                     " half indexed, " + describe(b) + " without");
        }
    }
    CHECK(foundSomewhere >= 30);
}

// The ids that a search through the journal finds.
std::vector<std::int64_t> found(const Journal& j, const std::string& text)
{
    Query query;
    query.text = text;
    return ids(readAll(j, query));
}

// A journal of version 3 is read as it is (searched row by row), and
// brought to this version by a writer: its rows stay, found row by row until
// indexed, then through the index.
void textIndexMigration()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    const std::string cardOpen = "\xe5\x88\xb7\xe5\x8d\xa1\xe5\xbc\x80\xe9\x97\xa8";  // 刷卡开门
    CHECK(sqlRun(path, std::string(journal::schemaSteps()[0]) + journal::schemaSteps()[1] +
                           journal::schemaSteps()[2] + "PRAGMA application_id = " +
                           std::to_string(journal::ApplicationId) +
                           "; PRAGMA user_version = 3;"
                           "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer) VALUES"
                           " (1, 0, '127.0.0.1', 9, x'c3c5bdfb20cba2bfa8bfaac3c5', 'listen'),"  // 门禁 刷卡开门
                           " (2, 0, '127.0.0.1', 9, x'c8cba2bfa8bfaac3c5', 'listen'),"         // status
                           " (3, 1, '', 0, CAST('Library OPEN' AS BLOB), 'agent'),"
                           " (4, 0, '127.0.0.2', 9, CAST('Door OPEN' AS BLOB), 'bridge');"));
    CHECK(found(Journal(path, Journal::Open::ReadOnly), cardOpen) == std::vector<std::int64_t>{1});
    CHECK(sqlValue(path, "PRAGMA user_version") == "3");
    {
        Journal j(path);
        CHECK(found(j, cardOpen) == std::vector<std::int64_t>{1});
        CHECK(found(j, "OPEN") == (std::vector<std::int64_t>{3, 4}));
        std::vector<Entry> more = {datagram(5, "127.0.0.1", 9, "Gate OPEN")};
        j.write(more);
        CHECK(found(j, "OPEN") == (std::vector<std::int64_t>{3, 4, 5}));
        // Its first block full, it is indexed, and found through it.
        CHECK(j.indexBlocks(10) == 0);
        std::vector<Entry> filler;
        for (int i = 0; i < Journal::BlockIds; ++i)
            filler.push_back(datagram(6 + i, "127.0.0.3", 9, "filler"));
        j.write(filler);
        CHECK(j.indexBlocks(10) == 1);
        CHECK(j.indexedUpTo() == Journal::BlockIds - 1);
        CHECK(found(j, "OPEN") == (std::vector<std::int64_t>{3, 4, 5}));
        CHECK(found(j, cardOpen) == std::vector<std::int64_t>{1});
    }
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "SELECT group_concat(id || ':' || writer || ':' || hex(bytes), ',') FROM entry WHERE id <= 5") ==
          "1:listen:C3C5BDFB20CBA2BFA8BFAAC3C5,2:listen:C8CBA2BFA8BFAAC3C5,3:agent:4C696272617279204F50454E,"
          "4:bridge:446F6F72204F50454E,5::47617465204F50454E");
    CHECK(sqlValue(path, "SELECT group_concat(block) FROM entry_block") == "0");
}

// Rows deleted or written by hand, by a connection of another program: one
// deleted is found no more, one written is found row by row, then through
// the index.
void rowsChangedByHand()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal j(path);
    std::vector<Entry> rows = {datagram(1, "127.0.0.1", 1, "Door OPEN one"),
                               datagram(2, "127.0.0.1", 1, "Door OPEN two"),
                               datagram(3, "127.0.0.1", 1, "\xc8" "Door OPEN status"),
                               libraryText(4, std::string("x\0Door OPEN", 11))};
    for (int i = 0; i < Journal::BlockIds; ++i)
        rows.push_back(datagram(5 + i, "127.0.0.2", 1, "filler"));
    j.write(rows);
    indexAll(j);
    CHECK(j.indexedUpTo() == Journal::BlockIds - 1);
    CHECK(sqlRun(path, "DELETE FROM entry WHERE id = 1;"
                       "INSERT INTO entry (time_ms, kind, peer, peer_port, bytes, writer)"
                       " VALUES (5000, 0, '127.0.0.9', 1, CAST('Hand OPEN' AS BLOB), 'hand')"));
    const std::int64_t hand = j.lastId();
    CHECK(found(j, "OPEN") == (std::vector<std::int64_t>{2, 4, hand}));
    std::vector<Entry> more(Journal::BlockIds, datagram(6000, "127.0.0.2", 1, "filler"));
    j.write(more);
    CHECK(j.indexBlocks(10) == 1);
    CHECK(j.indexedUpTo() > hand);
    CHECK(found(j, "OPEN") == (std::vector<std::int64_t>{2, 4, hand}));
    Query byPeer;
    byPeer.peer = "127.0.0.9";
    byPeer.last = 10;
    CHECK(ids(readAll(j, byPeer)) == std::vector<std::int64_t>{hand});
}

// The indexer of a program that writes rows: the full blocks that the index
// does not hold at its start, then those filled after a poke, soon; none
// while it is not poked.
void theIndexerKeepsUp()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal j(path);
    std::vector<Entry> rows;
    for (int i = 0; i < 2 * Journal::BlockIds + 100; ++i)
        rows.push_back(datagram(i, "127.0.0.1", 1, "row " + std::to_string(i)));
    j.write(rows);
    std::mutex mutex;
    std::vector<std::string> failures;
    {
        journal::BlockIndexer indexer(path, [&](const std::string& why) {
            const std::lock_guard lock(mutex);
            failures.push_back(why);
        });
        CHECK(waitUntil([&] { return j.indexedUpTo() == 2 * Journal::BlockIds - 1; }, std::chrono::seconds(20)));
        std::this_thread::sleep_for(std::chrono::seconds(2));  // its catching up over: waiting
        std::vector<Entry> more(Journal::BlockIds, datagram(9000, "127.0.0.1", 1, "a row written later"));
        j.write(more);
        // Unpoked, the rows are left to the search row by row.
        std::this_thread::sleep_for(std::chrono::milliseconds(journal::BlockIndexer::GatherMs + 200));
        CHECK(j.indexedUpTo() == 2 * Journal::BlockIds - 1);
        indexer.poke();
        CHECK(waitUntil([&] { return j.indexedUpTo() == 3 * Journal::BlockIds - 1; }, std::chrono::seconds(20)));
        indexer.poke();
    }
    const std::lock_guard lock(mutex);
    CHECK(failures.empty());
}

// Every sender of datagrams alike, from the tallies of the blocks indexed
// and the rows after them, from the rows alone before they are indexed, and
// from a journal without the tallies: first and last time (a clock behind
// in a later block), the count (status datagrams too, library texts not),
// the last row.
void sendersFromTheTallies()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    const std::string old = folder.file("old.sqlite");
    std::vector<Entry> rows;
    for (int i = 0; i < 2 * Journal::BlockIds + 500; ++i) {
        const int peer = i % 7 == 0 ? 2 : i % 3 == 0 ? 3 : 1;
        rows.push_back(i % 11 == 0 ? libraryText(1000 + i, "text " + std::to_string(i))
                       : i % 13 == 0 ? datagram(1000 + i, "127.0.0.1", peer, "\xc8status")
                                     : datagram(1000 + i, "127.0.0." + std::to_string(peer), peer, "r " + std::to_string(i)));
    }
    rows[Journal::BlockIds + 5] = datagram(10, "127.0.0.4", 4, "a clock behind");
    {
        Journal j(path);
        j.write(rows);
    }
    std::filesystem::copy_file(fromUtf8(path), fromUtf8(old));
    withoutTheIndex(old);
    const auto shown = [](const Journal& j) {
        std::string text;
        for (const journal::Sender& s : j.senders())
            text += s.peer + ":" + std::to_string(s.peerPort) + " " + std::to_string(s.firstMs) + "-" +
                    std::to_string(s.lastMs) + " n=" + std::to_string(s.count) + " last=" + std::to_string(s.last.id) +
                    " " + s.last.bytes + "\n";
        return text;
    };
    const std::string expected = shown(Journal(old, Journal::Open::ReadOnly));
    const auto same = [&](const std::string& got) {
        if (got != expected)
            note("senders:\n" + got + "expected:\n" + expected);
        return got == expected;
    };
    CHECK(expected.find("127.0.0.4:4 10-10 n=1") != std::string::npos);
    Journal j(path);
    CHECK(same(shown(j)));
    CHECK(j.indexBlocks(1) == 1);
    CHECK(same(shown(j)));
    indexAll(j);
    CHECK(j.indexedUpTo() == 2 * Journal::BlockIds - 1);
    CHECK(same(shown(j)));
}

// ---- upkeep ----------------------------------------------------------------

// Every sender as senders() gives it, a line each.
std::string sendersShown(const Journal& j)
{
    std::string text;
    for (const journal::Sender& s : j.senders())
        text += s.peer + ":" + std::to_string(s.peerPort) + " " + std::to_string(s.firstMs) + "-" +
                std::to_string(s.lastMs) + " n=" + std::to_string(s.count) + "\n";
    return text;
}

std::vector<std::int64_t> allIds(const Journal& j)
{
    std::vector<std::int64_t> ids;
    j.read({}, [&](const Entry& e) { ids.push_back(e.id); });
    return ids;
}

journal::Action doorOpenAt(std::int64_t timeMs)
{
    journal::Action a;
    a.timeMs = timeMs;
    a.program = "open-door";
    a.action = "door-open";
    a.who = "root";
    a.whoBasis = "local-user";
    a.target = "127.0.0.1:65534";
    a.result = "sent";
    a.sent = 36;
    return a;
}

// Rows over three and a half blocks, their times following their ids but
// for one row of a clock behind; a few actions.
std::vector<Entry> upkeepRows()
{
    std::vector<Entry> rows;
    for (int i = 0; i < 3 * Journal::BlockIds + 500; ++i) {
        const int peer = i % 5 == 0 ? 2 : i < Journal::BlockIds ? 4 : 1;  // 127.0.0.4 only early on
        rows.push_back(i % 11 == 0 ? libraryText(1000 + i, "text " + std::to_string(i))
                       : i % 13 == 0 ? datagram(1000 + i, "127.0.0.1", peer, "\xc8status")
                                     : datagram(1000 + i, "127.0.0." + std::to_string(peer), peer,
                                                "r " + std::to_string(i)));
    }
    rows[3 * Journal::BlockIds + 10] = datagram(10, "127.0.0.5", 5, "a clock behind");
    return rows;
}

// Pruning deletes the rows from before the time given but those the bridge
// has not published, drops the blocks of the index that hold none any more,
// counts the senders anew as if the rows had never been there, and leaves
// the actions unless asked; twice at once deletes each row once.
void pruning()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    const std::int64_t cut = 1000 + 2 * Journal::BlockIds + 100;  // rows 0 .. 2148 (ids 1 .. 2149) are older
    const std::int64_t delivered = 1500;                          // ids after it wait for the broker
    std::vector<Entry> rows = upkeepRows();
    std::set<std::int64_t> kept;
    std::int64_t undelivered = 0;
    {
        Journal j(path);
        j.write(rows);
        for (const Entry& e : rows) {
            if (e.timeMs >= cut || e.id > delivered)
                kept.insert(e.id);
            undelivered += e.timeMs < cut && e.id > delivered;
        }
        for (std::int64_t t : {500, 5000, 9000}) {
            journal::Action a = doorOpenAt(t);
            j.writeAction(a);
        }
        j.setMarker(journal::BridgeDeliveredMarker, delivered);
        indexAll(j);
        CHECK(j.indexedUpTo() == 3 * Journal::BlockIds - 1);
    }
    // What the senders are without those rows: a journal that never had
    // them, read row by row.
    const std::string fresh = folder.file("fresh.sqlite");
    {
        std::vector<Entry> left;
        for (const Entry& e : rows) {
            if (kept.count(e.id))
                left.push_back(e);
        }
        Journal f(fresh);
        f.write(left);
    }
    withoutTheIndex(fresh);
    const std::string expected = sendersShown(Journal(fresh, Journal::Open::ReadOnly));

    Journal j(path);
    const journal::Pruned pruned = journal::prune(j, {cut, std::nullopt});
    CHECK(pruned.entries == static_cast<std::int64_t>(rows.size() - kept.size()));
    CHECK(pruned.undelivered == undelivered && undelivered > 0);
    CHECK(pruned.actions == 0 && !pruned.stopped);
    const std::vector<std::int64_t> ids = allIds(j);
    CHECK(std::set<std::int64_t>(ids.begin(), ids.end()) == kept);
    CHECK(j.marker(journal::PrunedMarker) == pruned.entries);
    // The senders: counted as the rows left give them, each last row there.
    const std::string got = sendersShown(j);
    if (!CHECK(got == expected))
        note("senders after pruning:\n" + got + "expected:\n" + expected);
    for (const journal::Sender& s : j.senders())
        CHECK(kept.count(s.last.id) == 1);
    // The index: no block below the first row left; a search still finds a row through it.
    CHECK(sqlValue(path, "SELECT min(block) FROM entry_block") == std::to_string(*kept.begin() >> Journal::BlockBits));
    Query search;
    search.text = "r " + std::to_string(3 * Journal::BlockIds + 1);
    std::vector<std::int64_t> found;
    j.read(search, [&](const Entry& e) { found.push_back(e.id); });
    CHECK(found == std::vector<std::int64_t>{3 * Journal::BlockIds + 2});
    // Nothing more to delete; the actions only when asked.
    CHECK(journal::prune(j, {cut, std::nullopt}).entries == 0);
    const journal::Pruned actions = journal::prune(j, {std::nullopt, 6000});
    CHECK(actions.actions == 2 && actions.entries == 0);
    std::vector<std::int64_t> times;
    j.readActions({}, [&](const journal::Action& a) { times.push_back(a.timeMs); });
    CHECK(times == std::vector<std::int64_t>{9000});
}

// Two programs pruning one journal at once (two services with retain-days):
// every row older than the time deleted once, the senders counted right.
void pruningTwiceAtOnce()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    std::vector<Entry> rows;
    for (int i = 0; i < 12 * Journal::BlockIds; ++i)
        rows.push_back(datagram(1000 + i, "127.0.0." + std::to_string(1 + i % 3), 1, "r " + std::to_string(i)));
    const std::int64_t cut = 1000 + 9 * Journal::BlockIds;
    {
        Journal j(path);
        j.write(rows);
        indexAll(j);
    }
    std::atomic<std::int64_t> deleted = 0;
    std::vector<std::thread> pruners;
    for (int i = 0; i < 2; ++i)
        pruners.emplace_back([&] {
            try {
                Journal j(path);
                deleted += journal::prune(j, {cut, std::nullopt}).entries;
            } catch (const JournalError& e) {
                note(std::string("pruner: ") + e.what());
            }
        });
    for (std::thread& t : pruners)
        t.join();
    CHECK(deleted == 9 * Journal::BlockIds);
    Journal j(path);
    CHECK(allIds(j).size() == 3u * Journal::BlockIds);
    const std::vector<journal::Sender> senders = j.senders();
    CHECK(senders.size() == 3);
    for (const journal::Sender& sender : senders)
        CHECK(sender.count == Journal::BlockIds && sender.firstMs >= cut);
    CHECK(j.marker(journal::PrunedMarker) == 9 * Journal::BlockIds);
}

// A copy made while a writer writes holds a whole prefix of its batches and
// passes SQLite's integrity check; a copy never goes over a file; vacuum
// gives the space of deleted rows back and keeps the rest.
void backupAndVacuum()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal j(path);
    std::vector<Entry> rows;
    for (int i = 0; i < 20000; ++i)
        rows.push_back(datagram(1000 + i, "127.0.0.1", 1, std::string(40, 'a' + i % 26)));
    j.write(rows);

    std::atomic<bool> done = false;
    std::thread writer([&] {
        Journal w(path);
        for (int batch = 0; batch < 400 && !done; ++batch) {
            std::vector<Entry> more(10, datagram(50000 + batch, "127.0.0.2", 2, "batch " + std::to_string(batch)));
            w.write(more);
            std::this_thread::sleep_for(1ms);
        }
    });
    const std::string copy = folder.file("copy 副本.sqlite");
    try {
        Journal(path, Journal::Open::ReadOnly).backup(copy);
    } catch (const JournalError& e) {
        CHECK(!"backup failed");
        note(e.what());
    }
    done = true;
    writer.join();
    CHECK(sqlValue(copy, "PRAGMA integrity_check") == "ok");
    CHECK(!std::filesystem::exists(fromUtf8(copy + ".part")));
    {
        const Journal c(copy, Journal::Open::ReadOnly);
        const std::vector<std::int64_t> ids = allIds(c);
        CHECK(ids.size() >= 20000 && (ids.size() - 20000) % 10 == 0);
        CHECK(!ids.empty() && ids.back() == static_cast<std::int64_t>(ids.size()));
    }
    const std::string before = contents(copy);
    bool refused = false;
    try {
        Journal(path, Journal::Open::ReadOnly).backup(copy);
    } catch (const JournalError& e) {
        refused = contains(e.what(), "there is a file there already");
    }
    CHECK(refused);
    CHECK(contents(copy) == before);

    const auto size = [&] {
        return std::filesystem::file_size(fromUtf8(path)) +
               (std::filesystem::exists(fromUtf8(path + "-wal")) ? std::filesystem::file_size(fromUtf8(path + "-wal")) : 0);
    };
    CHECK(journal::prune(j, {1000 + 19000, std::nullopt}).entries == 19000);
    const std::vector<std::int64_t> left = allIds(j);
    const std::uintmax_t full = size();
    j.vacuum();
    CHECK(size() < full / 2);
    CHECK(allIds(j) == left);
    CHECK(sqlValue(path, "PRAGMA integrity_check") == "ok");
}

// A retention is applied at the start and again each period, rows and
// actions each by their own number of days, and says what it did.
void retainerApplies()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t day = 24 * 3600 * 1000;
    Journal j(path);
    std::vector<Entry> rows = {datagram(now - 3 * day, "127.0.0.1", 1, "three days"),
                               datagram(now - day / 2, "127.0.0.1", 1, "half a day")};
    j.write(rows);
    for (std::int64_t t : {now - 10 * day, now - 3 * day}) {
        journal::Action a = doorOpenAt(t);
        j.writeAction(a);
    }
    std::mutex mutex;
    std::vector<std::string> said;
    const auto log = [&](const std::string& line) {
        const std::lock_guard lock(mutex);
        said.push_back(line);
    };
    const auto lines = [&] {
        const std::lock_guard lock(mutex);
        return said.size();
    };
    const auto texts = [&] {
        std::vector<std::string> all;
        j.read({}, [&](const Entry& e) { all.push_back(e.bytes); });
        return all;
    };
    {
        const journal::Retainer none(path, {}, log, 10ms);
        std::this_thread::sleep_for(50ms);
    }
    CHECK(lines() == 0 && texts().size() == 2);

    const journal::Retainer retainer(path, {1, 5}, log, 300ms);
    CHECK(waitUntil([&] { return lines() >= 1; }));
    CHECK(texts() == std::vector<std::string>{"half a day"});
    {
        const std::lock_guard lock(mutex);
        CHECK(said.front() == "retention: 1 row older than 1 day deleted, 1 action older than 5 days deleted");
        if (said.front() != "retention: 1 row older than 1 day deleted, 1 action older than 5 days deleted")
            note(said.front());
    }
    std::vector<Entry> late = {datagram(now - 2 * day, "127.0.0.1", 1, "two days, written late")};
    j.write(late);
    CHECK(waitUntil([&] { return lines() >= 2; }));
    CHECK(texts() == std::vector<std::string>{"half a day"});
    std::int64_t actions = 0;
    j.readActions({}, [&](const journal::Action&) { ++actions; });
    CHECK(actions == 1);
}

// A block's filter holds what its rows hold; one of another size (another
// version's) may hold anything, so that no row is missed through it.
void blockFilters()
{
    journal::BlockGrams grams;
    grams.addText("\xe9\x97\xa8\xe7\xa6\x81 OPEN");  // 门禁 OPEN
    grams.addPeer("10.0.0.7");
    for (const char* text : {"\xe9\x97\xa8", "\xe9\x97\xa8\xe7\xa6\x81", "OPEN", "N", " O"}) {
        for (const std::string& gram : journal::BlockGrams::textGrams(text))
            CHECK(grams.mayHold(gram));
    }
    CHECK(grams.mayHold(journal::BlockGrams::peerGram("10.0.0.7")));
    CHECK(!grams.mayHold(journal::BlockGrams::peerGram("10.0.0.70")));
    CHECK(!grams.mayHold(journal::BlockGrams::textGrams("10.0.0.7").front()));
    CHECK(journal::BlockGrams::textGrams("\xff" "abc").empty());
    const journal::BlockGrams stored = journal::BlockGrams::fromBytes(grams.bytes());
    CHECK(stored.mayHold(journal::BlockGrams::peerGram("10.0.0.7")));
    CHECK(!stored.mayHold(journal::BlockGrams::peerGram("10.0.0.70")));
    const journal::BlockGrams other = journal::BlockGrams::fromBytes(std::string(100, '\0'));
    CHECK(other.mayHold(journal::BlockGrams::peerGram("10.0.0.70")));
}

// A journal the indexer cannot write (here, not there) is said once.
void anIndexerThatCannotIndexSaysSo()
{
    TempFolder folder;
    std::mutex mutex;
    std::vector<std::string> failures;
    {
        journal::BlockIndexer indexer(folder.file("none.sqlite"), [&](const std::string& why) {
            const std::lock_guard lock(mutex);
            failures.push_back(why);
        });
        CHECK(waitUntil([&] {
            const std::lock_guard lock(mutex);
            return !failures.empty();
        }));
    }
    CHECK(failures.size() == 1 && failures.front().find("none.sqlite") != std::string::npos);
    CHECK(!std::filesystem::exists(fromUtf8(folder.file("none.sqlite"))));
}

// An older journal (here, the empty database of version 0) is brought to
// this version, and what was in it stays.
void migratesAnEmptyDatabase()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    CHECK(sqlRun(path, "PRAGMA user_version = 0;"));
    Journal j(path);
    CHECK(sqlValue(path, "PRAGMA user_version") == std::to_string(Journal::SchemaVersion));
    CHECK(sqlValue(path, "PRAGMA application_id") != "0");
}

// ---- two processes -------------------------------------------------------

int runWriter(const std::string& path, int size, int batches)
{
    try {
        Journal j(path);
        const std::string tag = "batch " + std::to_string(getpid()) + ":";
        for (int b = 0; b < batches; ++b) {
            std::vector<Entry> batch;
            for (int i = 0; i < size; ++i)
                batch.push_back(datagram(b, "127.0.0.1", 50000, tag + std::to_string(b) + " " + std::to_string(i)));
            j.write(batch);
            std::printf("%lld %d\n", static_cast<long long>(batch.back().id), b);
            std::fflush(stdout);
        }
        return 0;
    } catch (const JournalError& e) {
        std::fprintf(stderr, "writer: %s\n", e.what());
        return 3;
    }
}


// A reader in one process and a writer in another: the writer goes on while
// a read is open (write-ahead logging), and every read sees whole batches.
// Programs that start together on a journal that is not there yet (the
// bridge and listen as services): each takes the one that the first makes.
// Rounds of four, since who comes first is up to the machine.
void startedTogetherOnANewJournal()
{
    for (int round = 0; round < 5; ++round) {
        TempFolder folder;
        const std::string path = folder.file("journal.sqlite");
        std::vector<std::unique_ptr<ChildProcess>> writers;
        for (int i = 0; i < 4; ++i)
            writers.push_back(std::make_unique<ChildProcess>(std::vector<std::string>{"--writer", path, "1", "1"}));
        int succeeded = 0;
        for (auto& writer : writers)
            succeeded += writer->started() && writer->wait(60s) == 0;
        if (!CHECK(succeeded == 4))
            note("round " + std::to_string(round) + ": " + std::to_string(succeeded) + " of 4 writers made or took it");
        CHECK(Journal(path).lastId() == 4);
    }
}

void readerAndWriterInTwoProcesses()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    Journal reader(path);
    const int size = 20;
    const int batches = 150;
    ChildProcess writer({"--writer", path, std::to_string(size), std::to_string(batches)});
    if (!CHECK(writer.started()))
        return;
    CHECK(writer.nextLine(20s).has_value());

    // A read held open until the writer has committed five more batches.
    int committedDuringRead = 0;
    bool first = true;
    reader.read({}, [&](const Entry&) {
        if (!first)
            return;
        first = false;
        while (committedDuringRead < 5 && writer.nextLine(20s))
            ++committedDuringRead;
    });
    if (!CHECK(committedDuringRead == 5))
        note("the writer committed " + std::to_string(committedDuringRead) + " batches while a read was open");

    // Reads while it writes: whole batches, ids only growing.
    std::int64_t lastSeen = 0;
    int reads = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::int64_t last = reader.lastId();
        CHECK(last >= lastSeen);
        const std::vector<Entry> rows = readAll(reader);
        CHECK(wholeBatches(rows, size));
        CHECK(rows.empty() || rows.back().id >= last);
        lastSeen = last;
        ++reads;
        if (!writer.nextLine(1000ms))
            break;
    }
    CHECK(writer.wait(60s) == 0);
    CHECK(reader.lastId() == std::int64_t{size} * batches);
    CHECK(readAll(reader).size() == static_cast<std::size_t>(size * batches));
    CHECK(reads > 1);
}

// A writer killed at a random moment, again and again on one journal: it
// opens, passes the integrity check, and holds every batch whose commit the
// writer reported, whole.
void writerKilledAtARandomMoment()
{
    TempFolder folder;
    const std::string path = folder.file("journal.sqlite");
    const int size = 50;
    std::mt19937 random(std::random_device{}());
    std::set<std::int64_t> reported;
    for (int round = 0; round < 6; ++round) {
        {
            ChildProcess writer({"--writer", path, std::to_string(size), "100000"});
            if (!CHECK(writer.started()))
                return;
            const int reportsBeforeKill = std::uniform_int_distribution<int>(1, 40)(random);
            for (int i = 0; i < reportsBeforeKill; ++i) {
                std::optional<std::string> line = writer.nextLine(20s);
                if (!CHECK(line.has_value()))
                    break;
                reported.insert(std::atoll(line->c_str()));
            }
            // Somewhere inside the next transactions.
            std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
            writer.kill();
            while (std::optional<std::string> line = writer.nextLine(20s))
                reported.insert(std::atoll(line->c_str()));
            CHECK(writer.wait(20s) == -1);
        }
        CHECK(sqlValue(path, "PRAGMA integrity_check") == "ok");
        Journal j(path);
        std::set<std::int64_t> present;
        const std::vector<Entry> rows = readAll(j);
        for (const Entry& e : rows)
            present.insert(e.id);
        const bool allThere = std::includes(present.begin(), present.end(), reported.begin(), reported.end());
        if (!CHECK(allThere))
            note("round " + std::to_string(round) + ": a reported id is missing");
        CHECK(wholeBatches(rows, size));
    }
    CHECK(!reported.empty());
}

}  // namespace

int main(int argc, char* argv[])
{
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string_view mode = argc > 1 ? argv[1] : "";
    if (mode == "--writer" && argc == 5)
        return runWriter(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (!mode.empty()) {
        std::printf("usage: tst_journal [--writer PATH SIZE BATCHES]\n");
        return 2;
    }

    const struct {
        const char* name;
        void (*run)();
    } tests[] = {
        {"createdOnFirstUse", createdOnFirstUse},
        {"writesAndReadsBack", writesAndReadsBack},
        {"aBatchIsAllOrNone", aBatchIsAllOrNone},
        {"queries", queries},
        {"aTimeRangeUsesTheIndex", aTimeRangeUsesTheIndex},
        {"markers", markers},
        {"callsFromInsideARead", callsFromInsideARead},
        {"theSameQueryAgain", theSameQueryAgain},
        {"threadsAndConnections", threadsAndConnections},
        {"defaultPath", defaultPath},
        {"journalsLeftAlone", journalsLeftAlone},
        {"openedToRead", openedToRead},
        {"writersKept", writersKept},
        {"migratesAnEmptyDatabase", migratesAnEmptyDatabase},
        {"actionsKept", actionsKept},
        {"destinationsKept", destinationsKept},
        {"textSearchWithAndWithoutTheIndex", textSearchWithAndWithoutTheIndex},
        {"textIndexMigration", textIndexMigration},
        {"rowsChangedByHand", rowsChangedByHand},
        {"theIndexerKeepsUp", theIndexerKeepsUp},
        {"anIndexerThatCannotIndexSaysSo", anIndexerThatCannotIndexSaysSo},
        {"blockFilters", blockFilters},
        {"sendersFromTheTallies", sendersFromTheTallies},
        {"pruning", pruning},
        {"pruningTwiceAtOnce", pruningTwiceAtOnce},
        {"backupAndVacuum", backupAndVacuum},
        {"retainerApplies", retainerApplies},
        {"startedTogetherOnANewJournal", startedTogetherOnANewJournal},
        {"readerAndWriterInTwoProcesses", readerAndWriterInTwoProcesses},
        {"writerKilledAtARandomMoment", writerKilledAtARandomMoment},
    };
    for (const auto& t : tests) {
        const int before = failures;
        try {
            t.run();
        } catch (const std::exception& e) {
            std::printf("FAIL %s: %s\n", t.name, e.what());
            ++failures;
        }
        std::printf("%s %s\n", failures == before ? "PASS" : "FAIL", t.name);
    }
    std::printf("%d failure(s)\n", failures);
    return failures == 0 ? 0 : 1;
}
