// The queue through which the report listener and the controller library's
// callback hand work to the UI thread, without the UI toolkit: the test's
// own thread stands for the UI thread and runs the queue when woken.
#include "deadline.h"
#include "handover.h"
#include "waituntil.h"

#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A HandOver attached on the test's thread, with a wake-up that counts and
// that serve() waits for.
class Ui {
public:
    Ui() { attach(); }
    void attach()
    {
        queue.attach([this] {
            {
                std::lock_guard lock(mutex_);
                ++wakes_;
            }
            woken_.notify_one();
        });
    }
    int wakes() const
    {
        std::lock_guard lock(mutex_);
        return wakes_;
    }
    // Runs the queue at each wake-up until done holds; false if it did not
    // within five seconds.
    bool serveUntil(const std::function<bool()>& done)
    {
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!done()) {
            std::unique_lock lock(mutex_);
            if (!woken_.wait_until(lock, end, [this] { return wakes_ > served_; }))
                return done();
            served_ = wakes_;
            lock.unlock();
            queue.run();
        }
        return true;
    }
    // Waits, without running anything, until n wake-ups have been asked for.
    bool wokenAtLeast(int n)
    {
        std::unique_lock lock(mutex_);
        return woken_.wait_for(lock, 5s, [&] { return wakes_ >= n; });
    }

    HandOver queue;

private:
    mutable std::mutex mutex_;
    std::condition_variable woken_;
    int wakes_ = 0;
    int served_ = 0;
};

// Lines written by the work, in the order it ran.
struct Trace {
    std::mutex mutex;
    std::vector<std::string> lines;
    void add(std::string line)
    {
        std::lock_guard lock(mutex);
        lines.push_back(std::move(line));
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return lines;
    }
};

}  // namespace

class TestHandOver : public QObject {
    Q_OBJECT
private slots:
    // Threads that call and threads that post: all work runs on the UI
    // thread, each thread's in its order; a call returns once its work has
    // run and carries its error back; a posted error is dropped.
    void workRunsOnTheUiThreadInOrder()
    {
        constexpr int Threads = 4, Each = 500;
        Ui ui;
        const std::thread::id uiThread = std::this_thread::get_id();
        std::atomic<int> offThread = 0, unfinishedCalls = 0;
        std::vector<std::vector<int>> ran(Threads);  // written on the UI thread only
        std::vector<std::string> errors(Threads);
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                const bool calls = t % 2 == 0;
                for (int i = 0; i < Each; ++i) {
                    auto work = [&, t, i] {
                        offThread += std::this_thread::get_id() != uiThread;
                        ran[t].push_back(i);
                    };
                    if (calls) {
                        const bool ran_ = ui.queue.call(work);
                        unfinishedCalls += !ran_ || int(ran[t].size()) != i + 1;  // it has run
                    } else {
                        ui.queue.post(work);
                    }
                }
                try {
                    if (calls)
                        ui.queue.call([] { throw std::runtime_error("from the work"); });
                    else
                        ui.queue.post([] { throw std::runtime_error("dropped"); });
                } catch (const std::runtime_error& e) {
                    errors[t] = e.what();
                }
                ui.queue.post([&, t] { ran[t].push_back(Each); });
            });
        const auto all = [&] {  // each thread's last piece of work has run
            for (const auto& r : ran)
                if (int(r.size()) < Each + 1)
                    return false;
            return true;
        };
        const bool served = ui.serveUntil(all);
        for (auto& thread : threads)
            thread.join();
        QVERIFY(served);
        QCOMPARE(offThread.load(), 0);
        QCOMPARE(unfinishedCalls.load(), 0);
        for (int t = 0; t < Threads; ++t) {
            QCOMPARE(int(ran[t].size()), Each + 1);
            for (int i = 0; i <= Each; ++i)
                QCOMPARE(ran[t][i], i);
            QCOMPARE(errors[t], std::string(t % 2 == 0 ? "from the work" : ""));
        }
    }

    // call() in two steps: start() returns at once, finished() tells when
    // the work has run, and finish() then returns its result at once.
    void callInTwoSteps()
    {
        Ui ui;
        Trace trace;
        HandOver::Call idle;
        QVERIFY(idle.idle());
        QVERIFY(ui.queue.finished(idle));
        QVERIFY(!ui.queue.finish(idle));

        HandOver::Call ok, failing;
        std::thread([&] {
            ok = ui.queue.start([&] { trace.add("ran"); });
            failing = ui.queue.start([] { throw std::runtime_error("from the work"); });
        }).join();
        QVERIFY(!ok.idle());
        QVERIFY(!ui.queue.finished(ok));
        QVERIFY(trace.all().empty());
        ui.queue.run();
        QVERIFY(ui.queue.finished(ok));
        QVERIFY(ui.queue.finished(failing));
        bool result = false;
        std::string error;
        std::thread([&] {
            result = ui.queue.finish(ok);
            try {
                ui.queue.finish(failing);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        }).join();
        QVERIFY(result);
        QCOMPARE(error, std::string("from the work"));
        QVERIFY(ok.idle());
        QCOMPARE(trace.all(), std::vector<std::string>{"ran"});
    }

    void handedOverOnTheUiThread_data()
    {
        QTest::addColumn<bool>("call");
        QTest::newRow("call") << true;
        QTest::newRow("post") << false;
    }

    // Runs at once, after what was queued before it, with no wake-up needed:
    // a call there must not wait for a run() that cannot come.
    void handedOverOnTheUiThread()
    {
        QFETCH(bool, call);
        Ui ui;
        Trace trace;
        std::thread([&] {
            ui.queue.post([&] { trace.add("queued 1"); });
            ui.queue.post([&] { trace.add("queued 2"); });
        }).join();
        {
            const Deadline deadline(10s, "work handed over on the UI thread");
            if (call)
                QVERIFY(ui.queue.call([&] { trace.add("own"); }));
            else
                ui.queue.post([&] { trace.add("own"); });
        }
        QCOMPARE(trace.all(), (std::vector<std::string>{"queued 1", "queued 2", "own"}));
        if (call)
            QVERIFY_THROWS_EXCEPTION(std::logic_error, ui.queue.call([] { throw std::logic_error("inline"); }));
        else
            ui.queue.post([] { throw std::logic_error("dropped"); });
        ui.queue.run();
        QCOMPARE(trace.all().size(), std::size_t(3));  // nothing ran twice
    }

    // One wake-up until run() starts, however much is queued; run() takes
    // only what was queued when it started, and what comes meanwhile asks
    // for the next wake-up.
    void wakeUpsAndRuns()
    {
        Ui ui;
        Trace trace;
        std::thread([&] {
            for (int i = 0; i < 100; ++i)
                ui.queue.post([&] { trace.add("first"); });
        }).join();
        QCOMPARE(ui.wakes(), 1);
        ui.queue.post([] {});  // on the UI thread: runs all at once, asks for none
        QCOMPARE(trace.all().size(), std::size_t(100));
        QCOMPARE(ui.wakes(), 1);

        std::thread([&] { ui.queue.post([&] { trace.add("second"); }); }).join();
        QCOMPARE(ui.wakes(), 2);
        ui.queue.post([] {});
        // Work that keeps coming while a run runs waits for the next one.
        std::thread([&] {
            ui.queue.post([&] {
                trace.add("posts more");
                std::thread([&] { ui.queue.post([&] { trace.add("next run"); }); }).join();
            });
        }).join();
        QCOMPARE(ui.wakes(), 3);
        ui.queue.run();
        QCOMPARE(trace.all().back(), std::string("posts more"));
        QCOMPARE(ui.wakes(), 4);
        ui.queue.run();
        QCOMPARE(trace.all().back(), std::string("next run"));
        QCOMPARE(trace.all().size(), std::size_t(103));
    }

    // Work whose run is nested in a run (a message box's event loop) keeps
    // the order, and nothing runs twice.
    void nestedRunKeepsTheOrder()
    {
        Ui ui;
        Trace trace;
        std::thread([&] {
            ui.queue.post([&] {
                trace.add("1 begins");
                ui.queue.run();
                trace.add("1 ends");
            });
            ui.queue.post([&] { trace.add("2"); });
            ui.queue.post([&] { trace.add("3"); });
        }).join();
        ui.queue.run();
        QCOMPARE(trace.all(), (std::vector<std::string>{"1 begins", "2", "3", "1 ends"}));
    }

    // Detaching drops the work pending unrun and lets its callers go; work
    // handed over afterwards is dropped at once, until attached again.
    void detachDropsWorkAndReleasesCallers()
    {
        Ui ui;
        std::atomic<bool> ran = false;
        std::atomic<int> returned = 0, succeeded = 0;
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&] {
                succeeded += ui.queue.call([&] { ran = true; });
                ++returned;
            });
        std::thread([&] { ui.queue.post([&] { ran = true; }); }).join();
        const bool waiting = waitUntil([&] { return ui.queue.queued() == 5; });  // 4 calls, 1 post
        const int returnedBefore = returned;
        {
            const Deadline deadline(10s, "callers released by detach()");
            ui.queue.detach();
            for (auto& t : callers)
                t.join();
        }
        QVERIFY(waiting);
        QCOMPARE(returnedBefore, 0);
        QCOMPARE(returned.load(), 4);
        QCOMPARE(succeeded.load(), 0);
        std::thread([&] {
            QVERIFY(!ui.queue.call([&] { ran = true; }));
            ui.queue.post([&] { ran = true; });
        }).join();
        ui.queue.post([&] { ran = true; });
        ui.queue.run();
        QVERIFY(!ran);

        ui.attach();
        std::thread([&] { ui.queue.post([&] { ran = true; }); }).join();
        QVERIFY(ui.serveUntil([&] { return ran.load(); }));
    }

    // The wake-up is asked for under the queue's lock: once detach() has
    // returned, no wake-up is still running, so what it uses may go.
    void noWakeUpInFlightAfterDetach()
    {
        HandOver queue;
        std::atomic<bool> inWake = false, wakeEnded = false;
        queue.attach([&] {
            inWake = true;
            // Held on purpose: a detach() that did not wait for the wake-up
            // would return meanwhile.
            std::this_thread::sleep_for(100ms);
            wakeEnded = true;
        });
        std::jthread poster([&] { queue.post([] {}); });
        QVERIFY(waitUntil([&] { return inWake.load(); }));
        queue.detach();
        const bool endedBeforeDetachReturned = wakeEnded;
        poster.join();
        QVERIFY(endedBeforeDetachReturned);
    }

    void stopReleasesACaller_data()
    {
        QTest::addColumn<bool>("whileQueued");
        QTest::newRow("while-queued") << true;
        QTest::newRow("from-inside-the-work") << false;
    }

    // A caller's stop releases it: its work, still queued, is dropped unrun
    // and the work queued around it keeps its order; requested by the work
    // itself (the UI thread stopping the caller and waiting for it), the
    // call returns while the work still runs.
    void stopReleasesACaller()
    {
        QFETCH(bool, whileQueued);
        Ui ui;
        Trace trace;
        std::stop_source stop;
        std::atomic<int> result = -1;
        std::atomic<bool> callerReturned = false;
        std::thread([&] { ui.queue.post([&] { trace.add("before"); }); }).join();
        ui.queue.run();
        std::jthread caller([&] {
            result = ui.queue.call(
                [&] {
                    trace.add("caller's work begins");
                    ui.queue.requestStop(stop);
                    QVERIFY(waitUntil([&] { return callerReturned.load(); }));
                    trace.add("caller's work ends");
                },
                stop.get_token());
            callerReturned = true;
        });
        QVERIFY(ui.wokenAtLeast(2));  // its work is queued
        std::thread([&] { ui.queue.post([&] { trace.add("after"); }); }).join();
        {
            const Deadline deadline(10s, "a stopped caller");
            if (whileQueued) {
                ui.queue.requestStop(stop);
                caller.join();
                QCOMPARE(result.load(), 0);
                ui.queue.run();
            } else {
                ui.queue.run();
                caller.join();
            }
        }
        QCOMPARE(result.load(), 0);
        const std::vector<std::string> expected =
            whileQueued ? std::vector<std::string>{"before", "after"}
                        : std::vector<std::string>{"before", "caller's work begins", "caller's work ends", "after"};
        QCOMPARE(trace.all(), expected);
        // A stop requested already: nothing is queued.
        QVERIFY(!ui.queue.call([&] { trace.add("never"); }, stop.get_token()));
        ui.queue.run();
        QCOMPARE(trace.all(), expected);
    }

    // A stop that comes while the UI thread finishes the work: the two race
    // to release the caller, round after round, and the caller always
    // returns, with true exactly when its work ran.
    void stopRacingTheWorksEnd()
    {
        Ui ui;
        const Deadline deadline(60s, "a caller released by a stop and its work's end at once");
        for (int round = 0; round < 1000; ++round) {
            std::stop_source stop;
            std::atomic<bool> ran = false;
            std::atomic<int> result = -1;
            std::thread caller([&] { result = ui.queue.call([&] { ran = true; }, stop.get_token()); });
            QVERIFY(waitUntil([&] { return ui.queue.queued() == 1; }));
            std::thread stopper([&] { ui.queue.requestStop(stop); });
            ui.queue.run();
            stopper.join();
            caller.join();
            QVERIFY(result == 0 || (result == 1 && ran));
        }
    }
};

QTEST_GUILESS_MAIN(TestHandOver)
#include "tst_handover.moc"
