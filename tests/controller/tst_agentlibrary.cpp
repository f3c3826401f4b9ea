// The controller library as a program without it bound uses it: loaded at
// run time (LoadedLibrary), its commands over the loaded entries
// (ControllerLibrary), and the callback's texts delivered on a thread of
// their own (AgentLogThread). Against the test build of the library, and
// builds that lack an entry. No Qt: it runs in every Windows build too.
//
//   tst_agentlibrary DOUBLE LACKING_DIR
//     DOUBLE       the test build of the library
//     LACKING_DIR  the folder of lacking_call/, lacking_setCallback/,
//                  lacking_freeBuffer/
#include "agentlogthread.h"
#include "check.h"
#include "controllerlibrary.h"
#include "deadline.h"
#include "doubletrace.h"
#include "loadedlibrary.h"
#include "qmtavdouble.h"
#include "servicesession.h"
#include "wallclock.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

template <typename F>
void find(const LoadedLibrary& library, F& f, const char* name)
{
    f = reinterpret_cast<F>(library.entry(name));
    if (!f) {
        std::printf("FAIL: %s has no %s: not the test build of the library\n", library.path().c_str(), name);
        std::exit(1);
    }
}

// The double's control functions, from the library loaded.
struct Double {
    decltype(&qmtavDoubleReset) reset;
    decltype(&qmtavDoubleAnswer) answer;
    decltype(&qmtavDoublePushInCall) pushInCall;
    decltype(&qmtavDoubleThreadsInCall) threadsInCall;
    decltype(&qmtavDoubleStartThreads) startThreads;
    decltype(&qmtavDoubleJoinThreads) joinThreads;
    decltype(&qmtavDoubleEventCount) eventCount;
    decltype(&qmtavDoubleEventAt) eventAt;
    decltype(&qmtavDoubleOutstanding) outstanding;
    decltype(&qmtavDoubleStalls) stalls;
    decltype(&qmtavDoubleDelivered) delivered;

    explicit Double(const LoadedLibrary& library)
    {
        find(library, reset, "qmtavDoubleReset");
        find(library, answer, "qmtavDoubleAnswer");
        find(library, pushInCall, "qmtavDoublePushInCall");
        find(library, threadsInCall, "qmtavDoubleThreadsInCall");
        find(library, startThreads, "qmtavDoubleStartThreads");
        find(library, joinThreads, "qmtavDoubleJoinThreads");
        find(library, eventCount, "qmtavDoubleEventCount");
        find(library, eventAt, "qmtavDoubleEventAt");
        find(library, outstanding, "qmtavDoubleOutstanding");
        find(library, stalls, "qmtavDoubleStalls");
        find(library, delivered, "qmtavDoubleDelivered");
    }

    std::string trace() const
    {
        std::string lines;
        for (std::size_t i = 0, n = eventCount(); i < n; ++i) {
            QmtavDoubleEvent e{};
            eventAt(i, &e, nullptr, 0);
            std::string bytes(e.size, '\0');
            eventAt(i, &e, bytes.data(), bytes.size());
            lines += doubleTraceLine(e, bytes) + "\n";
        }
        return lines;
    }
};

// What the serving thread delivered, and how.
class Delivered {
public:
    void add(const AgentText& text)
    {
        {
            std::unique_lock lock(mutex_);
            gateOpen_.wait(lock, [this] { return open_; });
            texts_.push_back(text);
            threads_.insert(std::this_thread::get_id());
            ++inside_;
            maxInside_ = std::max(maxInside_, inside_);
        }
        // Out of the lock, so that a second delivery at once would be seen.
        std::this_thread::yield();
        std::lock_guard lock(mutex_);
        --inside_;
    }
    // While closed, a delivery waits: the serving thread is held.
    void setOpen(bool open)
    {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        gateOpen_.notify_all();
    }
    std::vector<AgentText> texts() const
    {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    int maxInside() const
    {
        std::lock_guard lock(mutex_);
        return maxInside_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable gateOpen_;
    bool open_ = true;
    std::vector<AgentText> texts_;
    std::set<std::thread::id> threads_;
    int inside_ = 0;
    int maxInside_ = 0;
};

// Texts <prefix><thread>-<n> of `threads` threads: each thread's whole, once
// and in order. Returns how many, or -1 (with a failed check) on a fault.
int threadTexts(const std::vector<AgentText>& texts, const std::string& prefix, int threads)
{
    std::vector<int> next(std::size_t(threads), 0);
    int count = 0;
    for (const AgentText& t : texts) {
        if (t.text.rfind(prefix, 0) != 0)
            continue;
        int thread = -1, n = -1;
        if (std::sscanf(t.text.c_str() + prefix.size(), "%d-%d", &thread, &n) != 2 || thread < 0 || thread >= threads
            || next[std::size_t(thread)] != n) {
            checkThat(false, "texts of each thread whole and in order", __FILE__, __LINE__,
                      "\"" + t.text + "\" after " + std::to_string(count));
            return -1;
        }
        ++next[std::size_t(thread)];
        ++count;
    }
    return count;
}

// ---- loading ---------------------------------------------------------------

void loadsTheDouble(const LoadedLibrary& library)
{
    const QmtavEntries& e = library.entries();
    CHECK(e.call && e.setCallback && e.freeBuffer);
    CHECK(e.call == reinterpret_cast<QmtavEntries::Call>(library.entry("call")));
    CHECK(library.entry("noSuchEntry") == nullptr);
}

void refusesWhatCannotServe(const std::string& lackingDir)
{
    const std::string sep = lackingDir.find('\\') != std::string::npos ? "\\" : "/";
    const std::string file = LoadedLibrary::fileName();
    struct Row {
        const char* name;
        std::string path;
        std::string message;  // what() starts with it
    };
    const std::string notALibrary = "tst_agentlibrary-not-a-library.tmp";
    std::ofstream(notALibrary) << "not a library\n";
    const std::string missing = lackingDir + sep + "no-such-folder" + sep + file;
    const std::vector<Row> rows = {
        {"lacking-call", lackingDir + sep + "lacking_call" + sep + file, "lacks the entry call"},
        {"lacking-setCallback", lackingDir + sep + "lacking_setCallback" + sep + file, "lacks the entry setCallback"},
        {"lacking-freeBuffer", lackingDir + sep + "lacking_freeBuffer" + sep + file, "lacks the entry freeBuffer"},
        {"missing-file", missing, "cannot be loaded: "},
        {"not-a-library", notALibrary, "cannot be loaded: "},
    };
    for (const Row& row : rows) {
        std::string what;
        try {
            LoadedLibrary library(row.path);
        } catch (const LibraryLoadError& error) {
            what = error.what();
        }
        const std::string expected = "the controller library " + row.path + " " + row.message;
        checkThat(what.rfind(expected, 0) == 0, row.name, __FILE__, __LINE__,
                  "what():   " + what + "\n    expected " + expected + "...");
        checkThat(what.find('\n') == std::string::npos, row.name, __FILE__, __LINE__, "one line: " + what);
    }
    std::remove(notALibrary.c_str());
}

void looksBesideTheProgramFirst()
{
    const std::vector<std::string> places = LoadedLibrary::places();
    CHECK(!places.empty());
#ifndef _WIN32
    CHECK(places.size() == 2);
    if (places.size() == 2)
        CHECK_EQ(places[1], places[0].substr(0, places[0].find_last_of('/')) + "/lib/qm-tav-r8-sample");
#endif
}

// ---- commands and texts ----------------------------------------------------

// Every text pushed while a command ran, from the caller's thread or the
// library's, is delivered before the command returns its answer; each
// answer goes back to freeBuffer exactly once, a null one included.
void textsBeforeTheAnswer(const QmtavEntries& entries, Double& lib)
{
    const Deadline deadline(60s, "textsBeforeTheAnswer");
    lib.reset();
    Delivered delivered;
    AgentLogThread log([&](const AgentText& t) { delivered.add(t); });
    ControllerLibrary library(entries, AgentCallback, [&] { log.flush(); });

    lib.answer("A");
    lib.threadsInCall(3, 40);
    lib.pushInCall("p0");
    lib.pushInCall("p1");
    lib.answer(nullptr);
    lib.pushInCall("");

    library.registerCallback();
    const std::string first = library.command(7, "\xD6\xD0");  // 中
    const std::vector<AgentText> byFirst = delivered.texts();
    log.post({1, "answer " + first});  // in its turn, after the texts
    const std::string second = library.command(8, "");
    const std::vector<AgentText> bySecond = delivered.texts();
    library.clearCallback();

    CHECK_EQ(first, "A");
    CHECK_EQ(second, "");
    CHECK(byFirst.size() == 122);
    CHECK(threadTexts(byFirst, "t", 3) == 120);
    if (CHECK(byFirst.size() >= 2)) {
        CHECK_EQ(byFirst[byFirst.size() - 2].text, "p0");
        CHECK_EQ(byFirst.back().text, "p1");
    }
    if (CHECK(bySecond.size() == 124)) {
        CHECK_EQ(bySecond[122].text, "answer A");
        CHECK(bySecond[122].timeMs == 1);
        CHECK_EQ(bySecond.back().text, "");
    }
    CHECK_EQ(lib.trace(), "setCallback set\n"
                          "call 7 \"d6d0\" -> #0\n"
                          "freeBuffer #0\n"
                          "call 8 \"\" -> null\n"
                          "freeBuffer null\n"
                          "setCallback null\n");
    CHECK(lib.outstanding() == 0);
    CHECK(lib.stalls() == 0);
    // One thread delivers, neither the caller nor one of the library's,
    // one text at a time.
    const std::set<std::thread::id> threads = delivered.threads();
    CHECK(threads.size() == 1);
    CHECK(!threads.count(std::this_thread::get_id()));
    CHECK(delivered.maxInside() == 1);
}

// Texts pushed by the library's threads while no command runs are
// delivered in order with the time they came; after clearCallback none.
void textsBetweenCommands(const QmtavEntries& entries, Double& lib)
{
    const Deadline deadline(60s, "textsBetweenCommands");
    lib.reset();
    Delivered delivered;
    AgentLogThread log([&](const AgentText& t) { delivered.add(t); });
    ControllerLibrary library(entries, AgentCallback, [&] { log.flush(); });

    library.registerCallback();
    const std::int64_t before = wallclock::nowMs();
    lib.startThreads(2, 200, "s");
    lib.joinThreads();
    const std::int64_t after = wallclock::nowMs();
    log.flush();
    std::vector<AgentText> texts = delivered.texts();
    CHECK(texts.size() == 400);
    CHECK(threadTexts(texts, "s", 2) == 400);
    for (const AgentText& t : texts)
        if (!checkThat(t.timeMs >= before && t.timeMs <= after, "each text stamped when it came", __FILE__, __LINE__,
                       std::to_string(t.timeMs) + " not in " + std::to_string(before) + ".." + std::to_string(after)))
            break;

    library.clearCallback();
    const int reached = lib.delivered();
    lib.startThreads(1, 10, "late");
    lib.joinThreads();
    log.flush();
    CHECK(lib.delivered() == reached);
    CHECK(delivered.texts().size() == 400);
}

// A delivery that is held (a full pipe) holds back the texts, never the
// library's threads; what is queued when the thread ends is delivered.
void aHeldDeliveryHoldsNoLibraryThread(const QmtavEntries& entries, Double& lib)
{
    const Deadline deadline(60s, "aHeldDeliveryHoldsNoLibraryThread");
    lib.reset();
    Delivered delivered;
    {
        AgentLogThread log([&](const AgentText& t) { delivered.add(t); });
        ControllerLibrary library(entries, AgentCallback, [&] { log.flush(); });
        library.registerCallback();
        delivered.setOpen(false);
        lib.startThreads(2, 100, "h");
        lib.joinThreads();  // returns although nothing could be delivered yet
        CHECK(lib.delivered() == 200);
        CHECK(lib.stalls() == 0);
        library.clearCallback();
        delivered.setOpen(true);
    }
    CHECK(threadTexts(delivered.texts(), "h", 2) == 200);
}

// A run of the service: registered before the start, so that what the
// start pushes comes ahead of its answer; stopped, cleared and flushed once,
// by stop() or, for a run cut short by an error, by the destructor.
void aServiceSessionAlwaysStops(const QmtavEntries& entries, Double& lib)
{
    const Deadline deadline(60s, "aServiceSessionAlwaysStops");
    for (const bool cutShort : {false, true}) {
        lib.reset();
        Delivered delivered;
        AgentLogThread log([&](const AgentText& t) { delivered.add(t); });
        ControllerLibrary library(entries, AgentCallback, [&] { log.flush(); });
        lib.answer("started");
        lib.pushInCall("starting");
        lib.answer("stopped");
        lib.pushInCall("stopping");
        const auto answer = [&](const std::string& text) { log.post({0, "answer " + text}); };
        try {
            ServiceSession service(library, answer);
            if (cutShort)
                throw std::runtime_error("cut short");
            service.stop();
            service.stop();
        } catch (const std::runtime_error&) {
        }
        lib.startThreads(1, 5, "late");  // after the clear: never delivered
        lib.joinThreads();
        log.flush();
        std::string texts;
        for (const AgentText& t : delivered.texts())
            texts += t.text + "\n";
        const std::string name = cutShort ? "cut short: " : "stopped: ";
        CHECK_EQ(name + texts, name + "starting\nanswer started\nstopping\nanswer stopped\n");
        CHECK_EQ(name + lib.trace(), name + "setCallback set\n"
                                            "call 0 \"\" -> #0\n"
                                            "freeBuffer #0\n"
                                            "call 1 \"\" -> #1\n"
                                            "freeBuffer #1\n"
                                            "setCallback null\n");
    }
}

}  // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::printf("usage: tst_agentlibrary DOUBLE LACKING_DIR\n");
        return 2;
    }
    try {
        const LoadedLibrary library(argv[1]);
        Double lib(library);
        loadsTheDouble(library);
        refusesWhatCannotServe(argv[2]);
        looksBesideTheProgramFirst();
        textsBeforeTheAnswer(library.entries(), lib);
        textsBetweenCommands(library.entries(), lib);
        aHeldDeliveryHoldsNoLibraryThread(library.entries(), lib);
        aServiceSessionAlwaysStops(library.entries(), lib);
        lib.reset();
    } catch (const std::exception& error) {
        std::printf("FAIL: %s\n", error.what());
        return 1;
    }
    if (checkFailures() == 0)
        std::printf("PASS\n");
    return checkFailures() == 0 ? 0 : 1;
}
