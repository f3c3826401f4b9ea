// The window under load, on loopback only (the test runs in a network
// namespace of its own): a flood of report datagrams while clicks arrive,
// closing the window in the middle of a flood and while eight library
// threads push texts, hand-overs while an error box is open, and a burst of
// reports while the UI thread stalls. Every sender is bounded in count.
#include "agentcallback.h"
#include "boxwatcher.h"
#include "doubleclient.h"
#include "gbk.h"
#include "loopback.h"
#include "qmtav.h"
#include "reporttext.h"
#include "socket.h"
#include "tform1.h"
#include "threadlines.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED 1
#endif
#endif

namespace {

constexpr int FloodCount = 200000;

// Datagram i of a flood: sizes 0, 1, 1024, 8192, 8193 (never received: one
// more than the buffer) and 65507 (the largest UDP payload), each plain
// text, 0xC8-led (never shown) and invalid GBK in turn.
QByteArray floodDatagram(int i)
{
    static constexpr int Sizes[] = {0, 1, 1024, 8192, 8193, 65507};
    QByteArray d(Sizes[i % 6], 'a' + char(i % 26));
    if (d.isEmpty())
        return d;
    switch ((i / 6) % 3) {
    case 1:
        d[0] = char(0xC8);
        break;
    case 2:
        for (qsizetype k = 0; k < d.size(); ++k)
            d[k] = "\x81\x20\xFF\x80"[k % 4];
        break;
    }
    return d;
}

// A thread of ours sending datagrams to 127.0.0.1:50000, `count` of them
// at most, until stopped.
class Flood {
public:
    Flood(int count, std::function<QByteArray(int)> datagram)
        : thread_([this, count, datagram = std::move(datagram)] {
              const LoopbackSocket sender;
              for (int i = 0; i < count && !stop_; ++i) {
                  sender.send(ReportPort, datagram(i));
                  ++sent_;
              }
              done_ = true;
          })
    {
    }
    ~Flood()
    {
        stop_ = true;
        thread_.join();
    }
    int sent() const { return sent_; }
    bool done() const { return done_; }
    void stop() { stop_ = true; }

private:
    std::atomic<int> sent_{0};
    std::atomic<bool> done_{false}, stop_{false};
    std::thread thread_;
};

void sendReport(const QByteArray& d)
{
    LoopbackSocket().send(ReportPort, d);
}

std::size_t residentBytes()
{
    long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(f);
    }
    return std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE));
}

// The descriptors this process holds, less event fds: each thread of Qt's
// pool holds one, and the pool starts and ends its threads on its own (an
// idle one ends after 30 s). None of ours is an event fd.
qsizetype openDescriptors()
{
    qsizetype count = 0;
    for (const QFileInfo& fd : QDir("/proc/self/fd").entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        count += !fd.symLinkTarget().endsWith("anon_inode:[eventfd]");
    return count;
}

bool reportPortIsFree()
{
    return udpPortIsFree(ReportPort);
}

// Every text ReceivedMsg took, in order.
struct ShownTexts {
    QStringList texts;
    explicit ShownTexts(QLineEdit* edit)
    {
        QObject::connect(edit, &QLineEdit::textChanged, edit, [this](const QString& t) { texts << t; });
    }
};

}  // namespace

class TestLoad : public QObject {
    Q_OBJECT

private:
    DoubleLibrary lib;

    static void startListening(TForm1& form)
    {
        form.StartListen->click();
        QVERIFY(form.server.Active());
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(lib.resolve(), "the test build of libqmtav.so is not the one loaded");
        QVERIFY2(qEnvironmentVariableIsSet("QMTAV_OWN_NETNS"), "run me through netns.sh");
        // Qt opens what it needs for a window once; later counts start here.
        TForm1 warmUp;
        warmUp.show();
        QVERIFY(QTest::qWaitForWindowExposed(&warmUp));
    }

    void init() { lib.reset(); }
    void cleanup() { lib.reset(); }

    // 200,000 datagrams of mixed sizes while the door-open button is clicked
    // every millisecond and the listen button now and then: every click
    // sends, the last datagram accepted is the one shown, no 0xC8-led one is
    // ever shown, and the memory taken stays flat.
    void floodWhileClicking()
    {
        LoopbackSocket door;  // where the clicks send to
        TForm1 form;
        form.ip->setText("127.0.0.1");
        form.port->setText(door.portText());
        form.show();
        startListening(form);
        // Checked as they come: keeping them would take memory of its own.
        int shown = 0, wrongTexts = 0;
        connect(form.ReceivedMsg, &QLineEdit::textChanged, this, [&](const QString& t) {
            const std::string bytes = toGbk(t);
            wrongTexts += bytes.size() > 1024 || (!bytes.empty() && static_cast<unsigned char>(bytes[0]) == 0xC8);
            ++shown;
        });

        int clicks = 0, failedClicks = 0;
        QTimer clicker;
        clicker.setInterval(1);
        connect(&clicker, &QTimer::timeout, this, [&] {
            form.msg->clear();
            form.ButtonOpenDoor->click();
            failedClicks += form.msg->text() != "36";
            if (++clicks % 100 == 0)
                form.StartListen->click();  // listening goes on; one more binding
        });
        clicker.start();

        Flood flood(FloodCount, floodDatagram);
        // The first half brings every cache and pool to its working size.
        QTRY_VERIFY_WITH_TIMEOUT(flood.sent() >= FloodCount / 2, 60000);
        const std::size_t early = residentBytes();
        QTRY_VERIFY_WITH_TIMEOUT(flood.done(), 300000);
        clicker.stop();

        // The queue may still hold flood datagrams, and drops what does not
        // fit: the marker is sent again until it has been taken.
        const QByteArray last = "last accepted " + QByteArray::number(FloodCount);
        QTimer resend;
        connect(&resend, &QTimer::timeout, this, [&] { sendReport(last); });
        resend.start(100);
        sendReport(last);
        QTRY_COMPARE_WITH_TIMEOUT(form.ReceivedMsg->text(), QString::fromLatin1(last), 60000);
        resend.stop();
        const std::size_t after = residentBytes();

        QCOMPARE(flood.sent(), FloodCount);
        QVERIFY(clicks > 0);
        QCOMPARE(failedClicks, 0);
        QVERIFY(form.server.Active());
        QCOMPARE(form.server.ListenerError(), std::string());
        QVERIFY(shown > 1);
        QCOMPARE(wrongTexts, 0);
        qInfo("flooded %d datagrams; %d texts shown; %d clicks; resident %zu -> %zu KiB",
              flood.sent(), shown, clicks, early / 1024, after / 1024);
#ifndef SANITIZED
        // Sanitizer builds keep freed memory in quarantine; their own leak
        // check stands in for this one there.
        QVERIFY2(after < early + 1024 * 1024, qPrintable(QString("grew by %1 KiB").arg((after - early) / 1024)));
#endif
    }

    // Closing the window while a flood is being handed over ends within a
    // second, closes every socket and the wake-up handle, and frees port
    // 50000; the flood's remaining datagrams touch nothing.
    void closeDuringFlood()
    {
        const qsizetype descriptors = openDescriptors();
        auto form = std::make_unique<TForm1>();
        form->show();
        startListening(*form);
        int handed = 0;
        connect(form->ReceivedMsg, &QLineEdit::textChanged, this, [&] { ++handed; });

        Flood flood(FloodCount, floodDatagram);
        QTRY_VERIFY_WITH_TIMEOUT(handed >= 100, 60000);
        QVERIFY(!flood.done());

        QElapsedTimer closing;
        closing.start();
        form->close();
        form.reset();
        const qint64 ms = closing.elapsed();
        const int sentAtClose = flood.sent();
        flood.stop();

        qInfo("closed after %d datagrams handed over, %d sent, in %lld ms", handed, sentAtClose, ms);
        QVERIFY2(ms < 1000, qPrintable(QString("closing took %1 ms").arg(ms)));
        QVERIFY(sentAtClose < FloodCount);
        QTRY_VERIFY(flood.done());
        QCOMPARE(openDescriptors(), descriptors);
        QVERIFY(reportPortIsFree());
    }

    // Eight threads push texts through the callback that the window gave
    // the library, and go on while the window closes: every text delivered
    // before the close reaches the log, each once and in its thread's
    // order; the texts that come once the window is gone are dropped.
    void libraryThreadsWhileClosing()
    {
        constexpr int Threads = 8, Most = 1000000;
        auto form = std::make_unique<TForm1>();
        form->show();
        form->StartService->click();
        QmtavCallback callback = nullptr;
        for (const auto& e : lib.events())
            if (e.event.entry == QmtavDoubleSetCallback)
                callback = reinterpret_cast<QmtavCallback>(const_cast<void*>(e.event.pointer));
        QVERIFY(callback == &AgentCallback);

        std::atomic<bool> stop{false};
        std::array<std::atomic<int>, Threads> delivered{};
        std::vector<std::jthread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                for (int n = 0; n < Most && !stop; ++n) {
                    const std::string text = "w" + std::to_string(t) + "-" + std::to_string(n);
                    callback(t, text.c_str());
                    delivered[t] = n + 1;
                    std::this_thread::yield();
                }
            });
        const auto stopThreads = qScopeGuard([&] {
            stop = true;
            for (auto& thread : threads)
                thread.join();
        });
        const auto total = [&] {
            int sum = 0;
            for (const auto& d : delivered)
                sum += d;
            return sum;
        };

        QDeadlineTimer limit(30000);
        while (total() < 8000 && !limit.hasExpired())
            QCoreApplication::processEvents();

        std::array<int, Threads> atClose{};
        for (int t = 0; t < Threads; ++t)
            atClose[t] = delivered[t];
        form->close();
        // The work already posted runs, as the loop would before it ends.
        QCoreApplication::sendPostedEvents();
        const QStringList log = QString::fromStdString(form->LogText()).split(QStringLiteral("\r\n"));
        const int beforeDestruction = total();
        form.reset();
        const int afterDestruction = total();
        QTRY_VERIFY(total() > afterDestruction);  // still pushing, into nothing

        std::array<int, Threads> logged{};
        for (const QString& line : log) {
            static const QRegularExpression shape(QStringLiteral("^w(\\d)-(\\d+)$"));
            const auto m = shape.match(line);
            if (!m.hasMatch())
                continue;
            const int t = m.captured(1).toInt();
            QVERIFY2(t < Threads && m.captured(2).toInt() == logged[t], qPrintable(line));
            ++logged[t];
        }
        for (int t = 0; t < Threads; ++t)
            QVERIFY2(logged[t] >= atClose[t], qPrintable(QString("thread %1: %2 delivered, %3 logged")
                                                            .arg(t).arg(atClose[t]).arg(logged[t])));
        qInfo("%d texts delivered before the close, %d when the window went, %d in all",
              std::accumulate(atClose.begin(), atClose.end(), 0), beforeDestruction, total());
    }

    // While an error box is open, reports are handed over and library
    // texts are appended; the box stays open throughout.
    void handOversWhileAnErrorBoxIsOpen()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        startListening(form);
        form.StartService->click();
        form.ip->setText("127.0.0.1");
        form.port->setText("abc");

        bool stillOpen = false;
        int logged = -1;
        QString error;
        BoxWatcher box;
        box.whileOpen = [&] {
            lib.startThreads(2, 500, "b");
            for (int i = 1; i <= 20; ++i)
                sendReport("during the box " + QByteArray::number(i));
            QTRY_COMPARE(form.ReceivedMsg->text(), QString("during the box 20"));
            lib.joinThreads();
            QTRY_COMPARE(threadLines(form.LogText(), "b", 2, &error), 1000);
            logged = threadLines(form.LogText(), "b", 2, &error);
            stillOpen = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr;
        };
        form.ButtonOpenDoor->click();

        QCOMPARE(box.seen, 1);
        QCOMPARE(box.text, QString("'abc' is not a valid integer value."));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(logged, 1000);
        QVERIFY(stillOpen);
        QCOMPARE(form.ReceivedMsg->text(), QString("during the box 20"));
    }

    // Reports that arrive while the UI thread is held up for two seconds
    // wait in the socket's receive queue and are shown one after the other,
    // in order, once it is free; what does not fit is dropped by the system
    // and nothing else goes wrong.
    void burstDuringAStall_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("beyondTheQueue");
        QTest::newRow("fits-the-queue") << 16 << false;
        QTest::newRow("beyond-the-queue") << 1024 << true;
    }
    void burstDuringAStall()
    {
        QFETCH(int, size);
        QFETCH(bool, beyondTheQueue);
        TForm1 form;
        form.show();
        startListening(form);
        ShownTexts shown(form.ReceivedMsg);

        // A small datagram takes at most 4 KiB of the queue with its
        // bookkeeping; the queue holds at least the first `fits` of them.
        const int queue = net::receiveBuffer(form.server.Binding(0).Handle);
        const int fits = std::min(2000, queue / 4096);
        const int count = beyondTheQueue ? 4 * queue / size + 100 : fits;
        QVERIFY(fits >= 50);
        const auto datagram = [size](int i) {
            QByteArray d = "burst " + QByteArray::number(i).rightJustified(6, '0') + ' ';
            return d.leftJustified(size, 'x');
        };

        const auto start = std::chrono::steady_clock::now();
        {
            Flood burst(count, datagram);
            while (!burst.done())
                std::this_thread::yield();
        }
        std::this_thread::sleep_until(start + std::chrono::seconds(2));  // the stall

        // The end mark is sent again until taken: the queue may still be full.
        QTimer resend;
        connect(&resend, &QTimer::timeout, this, [] { sendReport("end of burst"); });
        resend.start(100);
        sendReport("end of burst");
        QTRY_COMPARE_WITH_TIMEOUT(form.ReceivedMsg->text(), QString("end of burst"), 60000);
        resend.stop();
        shown.texts.removeLast();

        for (int i = 0; i < fits; ++i)
            QCOMPARE(shown.texts.value(i), QString::fromLatin1(datagram(i)));
        for (qsizetype i = 1; i < shown.texts.size(); ++i)
            QVERIFY(shown.texts[i - 1] < shown.texts[i]);
        if (!beyondTheQueue)
            QCOMPARE(shown.texts.size(), count);
        qInfo("%d datagrams of %d bytes during the stall, %lld shown after it (queue %d bytes)", count, size,
              qlonglong(shown.texts.size()), queue);
    }
};

QTEST_MAIN(TestLoad)
#include "tst_load.moc"
