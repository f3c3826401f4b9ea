/*
 * Acts as a scripted controller library that logs how its three entries are used. Each call()
 * takes one Step from the front of the script, makes that step's callbacks, and returns a
 * malloc'ed answer that stays in the outstanding map until freeBuffer() gets it back. Everything
 * hangs on one State, created at first use, which the qmtavDouble functions fill beforehand and
 * query afterwards. Callbacks run under callbackMutex and the rest is kept under mutex; where both
 * are held, callbackMutex is taken first. Waits on the callback are bounded and counted as stalls,
 * so a deadlock in the program becomes a number that a test can check.
 */
#include "doubletrace.h"
#include "qmtav.h"
#include "qmtavdouble.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#ifdef QMTAV_TEST_EXPORT
#define EXPORT QMTAV_TEST_EXPORT
#else
// C linkage keeps the names unmangled and default visibility exports them, so that dlsym() finds
// them.
#define EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// Long enough never to fire on a loaded machine, short enough that a
// deadlock ends as a failed check instead of a hung test.
constexpr auto StallLimit = std::chrono::seconds(20);

// What one call() does, in this order: its own threads push and are waited for, pushes go out on
// the caller's thread, the after-threads start, and the answer is returned.
struct Step {
    bool null = false;
    std::string answer;
    std::vector<std::string> pushes;
    int threads = 0;
    int each = 0;
    int afterThreads = 0;  // started before the answer, joined by the next call
    int afterEach = 0;
    std::string afterPrefix;
};

// Keeps its own copy of the argument bytes, since the caller's text need not outlive the call.
struct Recorded {
    QmtavDoubleEvent event;
    std::string bytes;
};

struct State {
    std::mutex mutex;  // guards everything but the callback
    std::vector<Recorded> events;
    std::deque<Step> script;
    // Holds non-null answers only, and owns their memory until freeBuffer() or a reset.
    std::map<const void*, int> outstanding;  // answer pointer -> its index
    int answers = 0;
    // Counts scripted calls too, so an unscripted second call answers "answer 2" even if the first
    // was scripted.
    int calls = 0;
    int stalls = 0;
    int delivered = 0;
    std::vector<std::thread> threads;
    std::vector<std::thread> afterThreads;
    std::string tracePath;  // QMTAV_DOUBLE_TRACE

    State();
    // Threads still running when the process ends are left to it.
    ~State()
    {
        // Destroying a std::thread that is still joinable would end the process through
        // std::terminate().
        for (auto& t : threads)
            t.detach();
        for (auto& t : afterThreads)
            t.detach();
    }

    // Held while calling back, so setCallback() waits out a push in flight
    // as a careful library does.
    std::timed_mutex callbackMutex;
    QmtavCallback callback = nullptr;
};

State& state()
{
    // Built on first use, which is when the environment is read; the language makes this
    // initialisation safe against several threads arriving at once.
    static State s;
    return s;
}

// try_lock_for waits in pthread_mutex_clocklock, which ThreadSanitizer does
// not follow; polling try_lock keeps every lock visible to it.
bool lockCallback(State& s)
{
    // On true the caller holds callbackMutex and must unlock it; on false it holds nothing.
    const auto deadline = std::chrono::steady_clock::now() + StallLimit;
    while (!s.callbackMutex.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

void record(int entry, std::int32_t code, int answer, const void* pointer, const char* text = "")
{
    std::string bytes = text ? text : "";
    State& s = state();
    std::lock_guard lock(s.mutex);
    const QmtavDoubleEvent event{entry, code, answer, pointer, bytes.size(), text == nullptr};
    // Opening and closing the file for each event puts the line there at once, even if the process
    // dies next. Doing it under the mutex keeps the lines whole and in the order of events.
    if (!s.tracePath.empty()) {
        if (std::FILE* trace = std::fopen(s.tracePath.c_str(), "ab")) {
            std::fputs((doubleTraceLine(event, bytes) + "\n").c_str(), trace);
            std::fclose(trace);
        }
    }
    s.events.push_back({event, std::move(bytes)});
}

void stalled()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.stalls;
}

// Passes one text to the callback. Without a callback the text is dropped and not counted; after a
// wait of StallLimit it is dropped and counted as a stall.
void push(std::int32_t value, const std::string& text)
{
    State& s = state();
    if (!lockCallback(s)) {
        stalled();
        return;
    }
    if (s.callback) {
        s.callback(value, text.c_str());
        // Taken only after the callback has returned, so the callback itself may cause events to
        // be recorded without blocking on this mutex.
        std::lock_guard lock(s.mutex);
        ++s.delivered;
    }
    s.callbackMutex.unlock();
}

std::vector<std::thread> startThreads(int threads, int each, const std::string& prefix)
{
    std::vector<std::thread> started;
    // With 2 threads, 2 texts each and prefix "p", the texts are p0-0, p0-1, p1-0 and p1-1. Order
    // holds within a thread, not between threads.
    for (int t = 0; t < threads; ++t)
        started.emplace_back([t, each, prefix] {
            for (int n = 0; n < each; ++n)
                push(t, prefix + std::to_string(t) + "-" + std::to_string(n));
        });
    return started;
}

// Waited for with a deadline: a callback that waits for the thread inside
// call() would otherwise hang the test instead of failing it.
void runThreadsInCall(int threads, int each)
{
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        int left;
    };
    // Shared with the threads because, after a timeout, they are detached and may still use it
    // when this function has returned.
    auto done = std::make_shared<Done>();
    done->left = threads;
    std::vector<std::thread> started;
    for (int t = 0; t < threads; ++t)
        started.emplace_back([t, each, done] {
            for (int n = 0; n < each; ++n) {
                std::string text = "t";  // built piece by piece: GCC 12 misreads "t" + std::string
                text += std::to_string(t);
                text += '-';
                text += std::to_string(n);
                push(t, text);
            }
            std::lock_guard lock(done->mutex);
            if (--done->left == 0)
                done->cv.notify_all();
        });
    std::unique_lock lock(done->mutex);
    const bool finished = done->cv.wait_for(lock, StallLimit, [&] { return done->left == 0; });
    // Threads that are late still need this mutex to count themselves down.
    lock.unlock();
    if (!finished)
        stalled();
    // Joining after a timeout would bring back the very hang that the deadline prevents.
    for (auto& t : started)
        finished ? t.join() : t.detach();
}

Step nextStep()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    ++s.calls;
    if (s.script.empty()) {
        Step step;
        step.answer = "answer " + std::to_string(s.calls);
        return step;
    }
    Step step = std::move(s.script.front());
    s.script.pop_front();
    return step;
}

// The step that a push or thread setting belongs to. On an empty script it queues one answering
// "answer", so "push a;answer b" makes two steps: the first pushes a, the second answers b.
// Callers hold the mutex, except while State is being built.
Step& lastStep(State& s)
{
    if (s.script.empty())
        s.script.push_back({false, "answer", {}, 0, 0, 0, 0, {}});
    return s.script.back();
}

void joinAll()
{
    State& s = state();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        // Taken out under the lock but joined outside it: the threads lock the same mutex in
        // push() and could never end if it were held here.
        threads.swap(s.threads);
    }
    for (auto& t : threads)
        t.join();
}

void joinAfterThreads()
{
    State& s = state();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        threads.swap(s.afterThreads);
    }
    for (auto& t : threads)
        t.join();
}

// \xNN as the byte NN; everything else as it is.
std::string unescape(const std::string& text)
{
    std::string bytes;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs both digits to be there: "a\x41" becomes "aA", while a text ending in "\x4" is
        // left as it is.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            bytes += static_cast<char>(std::strtol(text.substr(i + 2, 2).c_str(), nullptr, 16));
            i += 3;
        } else {
            bytes += text[i];
        }
    }
    return bytes;
}

// QMTAV_DOUBLE_SCRIPT, step by step, as qmtavdouble.h describes it.
void readScript(State& s, const std::string& script)
{
    std::size_t begin = 0;
    while (begin <= script.size()) {
        std::size_t end = script.find(';', begin);
        if (end == std::string::npos)
            end = script.size();
        const std::string item = script.substr(begin, end - begin);
        // For the last item this passes script.size() and ends the loop.
        begin = end + 1;
        const std::size_t space = item.find(' ');
        const std::string verb = item.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : item.substr(space + 1);
        if (verb == "answer") {
            s.script.push_back({false, unescape(rest), {}, 0, 0, 0, 0, {}});
        } else if (verb == "null") {
            s.script.push_back({true, "", {}, 0, 0, 0, 0, {}});
        } else if (verb == "push") {
            lastStep(s).pushes.push_back(unescape(rest));
        } else if (verb == "threads") {
            std::sscanf(rest.c_str(), "%d %d", &lastStep(s).threads, &lastStep(s).each);
        } else if (verb == "after") {
            char prefix[64] = "";
            std::sscanf(rest.c_str(), "%d %d %63s", &lastStep(s).afterThreads, &lastStep(s).afterEach, prefix);
            lastStep(s).afterPrefix = prefix;
        }
    }
}

State::State()
{
    if (const char* trace = std::getenv("QMTAV_DOUBLE_TRACE"))
        tracePath = trace;
    if (const char* script = std::getenv("QMTAV_DOUBLE_SCRIPT"))
        readScript(*this, script);
}

}  // namespace

EXPORT char* call(int32_t code, const char* text)
{
    // Texts from the previous call's after-threads are thus all dealt with before this call does
    // anything.
    joinAfterThreads();
    const Step step = nextStep();
    if (step.threads > 0)
        runThreadsInCall(step.threads, step.each);
    for (const std::string& p : step.pushes)
        push(-1, p);
    if (step.afterThreads > 0) {
        std::vector<std::thread> started = startThreads(step.afterThreads, step.afterEach, step.afterPrefix);
        State& s = state();
        std::lock_guard lock(s.mutex);
        for (auto& t : started)
            s.afterThreads.push_back(std::move(t));
    }

    char* answer = nullptr;
    if (!step.null) {
        answer = static_cast<char*>(std::malloc(step.answer.size() + 1));
        std::memcpy(answer, step.answer.c_str(), step.answer.size() + 1);
    }
    State& s = state();
    int index = -1;
    {
        std::lock_guard lock(s.mutex);
        if (answer) {
            // Null answers use up no index: answers "a", null, "b" get 0, -1 and 1.
            index = s.answers++;
            s.outstanding[answer] = index;
        }
    }
    // Recorded last, so events caused by callbacks during this call come before it in the log.
    record(QmtavDoubleCall, code, index, answer, text);
    return answer;
}

EXPORT int32_t freeBuffer(char* buffer)
{
    State& s = state();
    int index = -1;
    if (buffer) {
        std::lock_guard lock(s.mutex);
        const auto it = s.outstanding.find(buffer);
        if (it == s.outstanding.end()) {
            index = -2;
        } else {
            index = it->second;
            // Removed before the memory is freed: malloc() may hand the same address to a call()
            // on another thread, whose new entry must not be erased.
            s.outstanding.erase(it);
        }
    }
    record(QmtavDoubleFreeBuffer, 0, index, buffer);
    // Only a pointer found in the map is freed; an unknown one or one already given back is just
    // recorded.
    if (index >= 0)
        std::free(buffer);
    return 0;
}

EXPORT int32_t setCallback(QmtavCallback callback)
{
    State& s = state();
    // Recorded before the wait, so the event appears even if the wait stalls.
    record(QmtavDoubleSetCallback, 0, 0, reinterpret_cast<const void*>(callback));
    if (!lockCallback(s)) {
        stalled();
        s.callback = callback;  // unguarded, but the test has failed already
        return 0;
    }
    s.callback = callback;
    s.callbackMutex.unlock();
    return 0;
}

EXPORT void qmtavDoubleReset()
{
    // Joined before any lock is taken, as the threads need both mutexes to finish. The trace path
    // survives a reset, and the script from the environment is not read again.
    joinAll();
    joinAfterThreads();
    State& s = state();
    {
        std::lock_guard lock(s.callbackMutex);
        s.callback = nullptr;
    }
    std::lock_guard lock(s.mutex);
    s.events.clear();
    s.script.clear();
    for (const auto& [buffer, index] : s.outstanding)
        std::free(const_cast<void*>(buffer));
    s.outstanding.clear();
    s.answers = 0;
    s.calls = 0;
    s.stalls = 0;
    s.delivered = 0;
}

EXPORT void qmtavDoubleAnswer(const char* text)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.script.push_back({text == nullptr, text ? text : "", {}, 0, 0, 0, 0, {}});
}

EXPORT void qmtavDoublePushInCall(const char* text)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    lastStep(s).pushes.emplace_back(text);
}

EXPORT void qmtavDoubleThreadsInCall(int threads, int each)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    // Replaces an earlier setting for the same step, whereas pushes add up.
    lastStep(s).threads = threads;
    lastStep(s).each = each;
}

EXPORT void qmtavDoubleStartThreads(int threads, int each, const char* prefix)
{
    std::vector<std::thread> started = startThreads(threads, each, prefix);
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& t : started)
        s.threads.push_back(std::move(t));
}

EXPORT void qmtavDoubleJoinThreads()
{
    // Covers threads from qmtavDoubleStartThreads() only; those started by an "after" step are
    // joined by the next call() or a reset.
    joinAll();
}

EXPORT std::size_t qmtavDoubleEventCount()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.events.size();
}

EXPORT int qmtavDoubleEventAt(std::size_t index, QmtavDoubleEvent* event, char* bytes, std::size_t capacity)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (index >= s.events.size())
        return 0;
    const Recorded& r = s.events[index];
    *event = r.event;
    // Adds no NUL. event->size is the full length, so a size of 10 with a capacity of 4 shows that
    // 6 bytes were left out.
    if (bytes)
        std::memcpy(bytes, r.bytes.data(), std::min(capacity, r.bytes.size()));
    return 1;
}

EXPORT std::size_t qmtavDoubleOutstanding()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.outstanding.size();
}

EXPORT int qmtavDoubleStalls()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.stalls;
}

EXPORT int qmtavDoubleDelivered()
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.delivered;
}
