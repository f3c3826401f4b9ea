// A HandOver served through the UI thread's event loop: work runs there, in
// order, its errors go back to the caller, a stream of calls leaves the
// event loop its turns, and destroying the server of the queue lets waiting
// callers go.
#include "deadline.h"
#include "handoverevents.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

class TestHandOverEvents : public QObject {
    Q_OBJECT
private slots:
    void callsRunOnTheUiThreadInOrderAndCarryErrors()
    {
        HandOver queue;
        HandOverEvents events(queue);
        QThread* const ui = QThread::currentThread();
        std::vector<int> ran;
        std::atomic<bool> offThread = false, done = false;
        std::string error;
        std::jthread caller([&] {
            for (int i = 0; i < 1000; ++i)
                queue.call([&, i] {
                    offThread = offThread || QThread::currentThread() != ui;
                    ran.push_back(i);
                });
            try {
                queue.call([] { throw std::runtime_error("from the handler"); });
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        caller.join();
        QVERIFY(!offThread);
        QCOMPARE(ran.size(), std::size_t(1000));
        for (int i = 0; i < 1000; ++i)
            QCOMPARE(ran[i], i);
        QCOMPARE(error, std::string("from the handler"));
    }

    // A caller with its next call always ready must not keep the UI thread
    // in one run: timers still fire while the calls go on.
    void aStreamOfCallsLeavesTheEventLoopItsTurns()
    {
        HandOver queue;
        auto events = std::make_unique<HandOverEvents>(queue);
        std::atomic<bool> stop = false;
        std::atomic<long> calls = 0;
        std::jthread caller([&] {
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (!stop && std::chrono::steady_clock::now() < end)
                queue.call([&] { ++calls; });
        });
        QTRY_VERIFY_WITH_TIMEOUT(calls > 0, 5000);
        const long callsBefore = calls;
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&] { ++ticks; });
        timer.start(1);
        QTRY_VERIFY_WITH_TIMEOUT(ticks >= 20, 3000);
        const long callsDuring = calls - callsBefore;
        qInfo("ticks %d calls %ld", ticks, callsDuring);
        stop = true;
        events.reset();
        caller.join();
        QVERIFY2(callsDuring >= 20, "the calls did not keep coming while the timer ticked");
    }

    // The four callers wait, their work queued, when the queue is let go:
    // no event is processed here, so nothing runs before that.
    void destroyingItLetsWaitingCallersGoWithoutRunningTheirWork()
    {
        HandOver queue;
        auto events = std::make_unique<HandOverEvents>(queue);
        std::atomic<int> returned = 0;
        bool ran = false;
        std::vector<std::jthread> callers;
        for (int i = 0; i < 4; ++i)
            callers.emplace_back([&] {
                queue.call([&] { ran = true; });
                ++returned;
            });
        const bool waiting = waitUntil([&] { return queue.queued() == 4; });
        const int returnedBefore = returned;
        {
            const Deadline deadline(std::chrono::seconds(10), "callers let go by destroying HandOverEvents");
            events.reset();
            for (auto& t : callers)
                t.join();
        }
        QVERIFY(waiting);
        QCOMPARE(returnedBefore, 0);
        QCOMPARE(returned.load(), 4);
        QCOMPARE(queue.queued(), std::size_t(0));
        std::thread([&] { queue.call([&] { ran = true; }); }).join();  // returns at once
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QVERIFY(!ran);
    }
};

QTEST_MAIN(TestHandOverEvents)
#include "tst_handoverevents.moc"
