#include "application.h"
#include "boxwatcher.h"
#include "deadline.h"
#include "loopback.h"
#include "pattern.h"
#include "receivequeue.h"
#include "reporttext.h"
#include "socket.h"
#include "tform1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Holds UDP port 50000 on every local address, as another program would.
struct PortHolder {
    net::Handle h = net::openDatagram(0);
    bool holds = net::bind(h, {0, net::toNetworkPort(ReportPort)});
    ~PortHolder() { net::close(h); }
};

// The sockets this process holds; -1 where the system does not list them.
int openSockets()
{
    std::error_code error;
    std::filesystem::directory_iterator fds("/proc/self/fd", error);
    if (error)
        return -1;
    int sockets = 0;
    for (const auto& fd : fds)
        sockets += std::filesystem::read_symlink(fd.path(), error).string().starts_with("socket:");
    return sockets;
}

bool reportPortIsFree()
{
    return udpPortIsFree(ReportPort);
}

// Holds back the events that ask the UI thread to run a hand-over queue
// (HandOverEvents posts one to itself when work is queued; nothing else here
// posts an event of a registered type to an object that is no widget), as
// if the UI thread were busy, while it goes on serving every other event.
class RunEventsHeld : public QObject {
public:
    int count = 0;

    RunEventsHeld() { QCoreApplication::instance()->installEventFilter(this); }
    ~RunEventsHeld() override { release(); }

    // Posts the held events again, to be delivered as usual.
    void release()
    {
        QCoreApplication::instance()->removeEventFilter(this);
        for (; released_ < count && receiver_; ++released_)
            QCoreApplication::postEvent(receiver_, new QEvent(type_));
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* e) override
    {
        if (e->type() < QEvent::User || receiver->isWidgetType())
            return false;
        receiver_ = receiver;
        type_ = e->type();
        ++count;
        return true;
    }

private:
    QPointer<QObject> receiver_;
    QEvent::Type type_ = QEvent::None;
    int released_ = 0;
};

// The program's window, shown, with the controls the tests use.
struct Window {
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>();
    QLineEdit* received = nullptr;
    QPushButton* startListen = nullptr;

    Window()
    {
        form->show();
        received = form->findChild<QLineEdit*>("ReceivedMsg");
        startListen = form->findChild<QPushButton*>("StartListen");
        if (!received || !startListen)
            qFatal("missing control");
    }
    TIdUDPServer& server() { return form->server; }
    QString text() const { return received->text(); }
};

QStringList texts(const QSignalSpy& spy)
{
    QStringList list;
    for (const QList<QVariant>& args : spy)
        list << args.at(0).toString();
    return list;
}

}  // namespace

class TestReportListener : public QObject {
    Q_OBJECT
private slots:
    void nothingListensBeforeTheClick()
    {
        BoxWatcher box;
        Window w;
        QCOMPARE(w.text(), QString());
        QCOMPARE(w.server().BindingCount(), 0);
        QVERIFY(!w.server().Active());
        QVERIFY(reportPortIsFree());

        w.startListen->click();
        QVERIFY(w.server().Active());
        QVERIFY(!reportPortIsFree());
        QCOMPARE(w.text(), QString());
        QCOMPARE(box.seen, 0);
    }

    void showsTheTextOfEachDatagram_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");

        // The text rules themselves are tst_reporttext's; these rows show the
        // way through the server, the text rules and the decoding into the
        // edit: the server's buffer (8192 bytes whole, one more dropped), an
        // ignored report leaving the edit alone, an empty one emptying it.
        QTest::newRow("ascii") << QByteArray("abc") << true << "abc";
        QTest::newRow("shorter-replaces-whole") << QByteArray("x") << true << "x";
        QTest::newRow("c8-led-ignored") << QByteArray("\xC8" "abc") << false << QString();
        QTest::newRow("gbk-text") << QByteArray("\xC3\xC5\xBD\xFB\xC9\xCF\xB1\xA8") << true
                                  << QString::fromUtf8("门禁上报");
        QTest::newRow("empty") << QByteArray() << true << QString();
        QTest::newRow("8192-bytes-first-1024") << pattern(8192) << true << QString(pattern(1024));
        QTest::newRow("8193-bytes-ignored") << pattern(8193) << false << QString();
    }

    // Each row starts from a known text and ends with a marker datagram,
    // which arrives after the row's datagram has been handled.
    void showsTheTextOfEachDatagram()
    {
        QFETCH(QByteArray, datagram);
        QFETCH(bool, shown);
        QFETCH(QString, text);
        BoxWatcher box;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        LoopbackSocket sender;
        sender.send(ReportPort, "before");
        QTRY_COMPARE(w.text(), QString("before"));

        QSignalSpy changes(w.received, &QLineEdit::textChanged);
        sender.send(ReportPort, datagram);
        sender.send(ReportPort, "after");
        QTRY_COMPARE(w.text(), QString("after"));
        const QStringList expected = shown ? QStringList{text, "after"} : QStringList{"after"};
        QCOMPARE(texts(changes), expected);
        QCOMPARE(box.seen, 0);
    }

    void secondClickAddsABindingWithoutASocket()
    {
        BoxWatcher box;
        Window w;
        w.startListen->click();
        w.startListen->click();
        QCOMPARE(box.seen, 0);
        QVERIFY(w.server().Active());
        QCOMPARE(w.server().BindingCount(), 2);
        QCOMPARE(w.server().Binding(0).IP, std::string("0.0.0.0"));
        QCOMPARE(w.server().Binding(0).Port, ReportPort);
        QCOMPARE(w.server().Binding(1).IP, std::string());
        QCOMPARE(w.server().Binding(1).Port, 0);
        QCOMPARE(w.server().Binding(1).Handle, net::InvalidHandle);

        LoopbackSocket sender;
        sender.send(ReportPort, "still listening");
        QTRY_COMPARE(w.text(), QString("still listening"));
    }

    // A failed click leaves no binding and no socket behind, so the click
    // that works holds exactly one socket, on port 50000.
    void busyPortShowsTheBindErrorUntilItIsFree()
    {
        auto holder = std::make_unique<PortHolder>();
        QVERIFY(holder->holds);
        BoxWatcher box;
        Window w;
        const int socketsBefore = openSockets();
        for (int click = 1; click <= 3; ++click) {
            w.startListen->click();
            QCOMPARE(box.seen, click);
            QCOMPARE(box.title, QString::fromUtf8(ApplicationTitle));
            QCOMPARE(box.text,
                     QString("Could not bind socket. Address and port are already in use."));
            QVERIFY(!w.server().Active());
            QCOMPARE(w.server().BindingCount(), 0);
            QCOMPARE(openSockets(), socketsBefore);
        }

        holder.reset();
        w.startListen->click();
        QCOMPARE(box.seen, 3);
        QVERIFY(w.server().Active());
        QCOMPARE(w.server().BindingCount(), 1);
        QCOMPARE(w.server().Binding(0).IP, std::string("0.0.0.0"));
        QCOMPARE(w.server().Binding(0).Port, ReportPort);
        if (socketsBefore >= 0)
            QCOMPARE(openSockets(), socketsBefore);  // the holder's gone, the server's come

        LoopbackSocket sender;
        sender.send(ReportPort, "to port 50000");
        QTRY_COMPARE(w.text(), QString("to port 50000"));
    }

    // The error box runs its own loop; hand-overs are served in it.
    void handOverServedWhileABoxIsOpen()
    {
        BoxWatcher box;
        Window w;
        w.startListen->click();
        QCOMPARE(box.seen, 0);
        QVERIFY(w.server().Active());
        // A port text that is no number: the door-open click fails before it
        // sends, and only to loopback were it to send.
        w.form->findChild<QLineEdit*>("ip")->setText("127.0.0.1");
        w.form->findChild<QLineEdit*>("port")->setText("abc");

        LoopbackSocket sender;
        box.whileOpen = [&] { sender.send(ReportPort, "while the box is open"); };
        box.keepOpenUntil = [&] { return w.text() == "while the box is open"; };
        w.form->findChild<QPushButton*>("ButtonOpenDoor")->click();

        QCOMPARE(box.seen, 1);
        QVERIFY(box.boxes.front().heldToTheEnd);
        QCOMPARE(w.text(), QString("while the box is open"));
    }

    // Datagrams sent while the UI thread serves nothing wait in the socket's
    // queue and are all shown, in order: two thousand, far more than the
    // system's default queue holds, or as many as the queue the system gave
    // keeps (without root, Linux grants less than asked).
    void datagramsWaitWhileTheWindowIsBusy()
    {
        BoxWatcher box;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        const net::Handle h = w.server().Binding(0).Handle;
        const int count = reportQueueKeeps(5, 2000);
        if (count < 100)
            QSKIP(qPrintable("100 datagrams do not surely fit: " + receiveQueueLimit(h)));
        if (count < 2000)
            qInfo("%d datagrams, not 2000: %s", count, qPrintable(receiveQueueLimit(h)));
        QSignalSpy changes(w.received, &QLineEdit::textChanged);
        LoopbackSocket sender;
        for (int i = 0; i < count; ++i)  // the UI thread serves nothing meanwhile
            sender.send(ReportPort, "r" + QByteArray::number(i));

        QTRY_COMPARE_WITH_TIMEOUT(w.text(), QString("r%1").arg(count - 1), 20000);
        const QStringList shown = texts(changes);
        QCOMPARE(shown.size(), count);
        for (int i = 0; i < count; ++i)
            QCOMPARE(shown[i], QString("r%1").arg(i));
    }

    // The UI thread does not run the report's hand-over, so the listener
    // waits for it; stopping the server then returns at once and drops the
    // report unhandled, and the UI thread, once it runs the queue, finds
    // nothing left to run.
    void stopWhileAHandOverIsPending()
    {
        BoxWatcher box;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        LoopbackSocket sender;
        sender.send(ReportPort, "handled");
        QTRY_COMPARE(w.text(), QString("handled"));

        RunEventsHeld held;
        sender.send(ReportPort, "pending");
        QTRY_COMPARE(held.count, 1);  // handed over, and waiting
        {
            const Deadline deadline(std::chrono::seconds(10), "SetActive(false) while a hand-over is pending");
            w.server().SetActive(false);
        }
        QVERIFY(!w.server().Active());
        QVERIFY(reportPortIsFree());
        QCOMPARE(held.count, 1);
        held.release();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(w.text(), QString("handled"));
        QCOMPARE(box.seen, 0);
    }

    void closingTheWindow_data()
    {
        QTest::addColumn<bool>("listen");
        QTest::addColumn<bool>("traffic");
        QTest::newRow("never-listened") << false << false;
        QTest::newRow("listening-idle") << true << false;
        QTest::newRow("datagrams-keep-arriving") << true << true;
    }

    // The listener is stopped, its socket closed and a pending hand-over
    // dropped, with no message.
    void closingTheWindow()
    {
        QFETCH(bool, listen);
        QFETCH(bool, traffic);
        BoxWatcher box;
        auto w = std::make_unique<Window>();
        if (listen) {
            w->startListen->click();
            QVERIFY(w->server().Active());
        }

        std::atomic<bool> stop = false;
        std::jthread sending;
        const auto joinSender = qScopeGuard([&] {
            stop = true;
            if (sending.joinable())
                sending.join();
        });
        if (traffic) {
            sending = std::jthread([&] {
                LoopbackSocket sender;
                QElapsedTimer clock;
                clock.start();
                for (int i = 0; i < 200000 && !stop && clock.elapsed() < 10000; ++i) {
                    sender.send(ReportPort, "n" + QByteArray::number(i));
                }
            });
            QTRY_VERIFY(w->text().startsWith("n"));
        }
        w->form->close();
        w.reset();

        QCOMPARE(box.seen, 0);
        QVERIFY(reportPortIsFree());
    }
};

QTEST_MAIN(TestReportListener)
#include "tst_reportlistener.moc"
