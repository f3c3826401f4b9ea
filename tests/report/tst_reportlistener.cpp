#include "application.h"
#include "deadline.h"
#include "socket.h"
#include "tform1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

namespace {

constexpr int ReportPort = 50000;
const std::uint32_t Loopback = net::inetAddr("127.0.0.1");

// Answers every modal message box with OK after noting what it showed, so a
// box that should not come fails the test instead of hanging it. onOpen runs
// once when a box opens; keepOpenUntil holds the box open until it is true
// or five seconds have passed.
class BoxAnswerer : public QObject {
public:
    struct Box {
        QString title;
        QString text;
        bool heldToTheEnd = false;  // keepOpenUntil turned true while it was open
    };
    QList<Box> boxes;
    std::function<void()> onOpen;
    std::function<bool()> keepOpenUntil;

    BoxAnswerer()
    {
        timer_.setInterval(5);
        connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

private:
    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) {
            open_.invalidate();
            return;
        }
        if (!open_.isValid()) {
            open_.start();
            boxes << Box{box->windowTitle(), box->text()};
            if (onOpen)
                std::exchange(onOpen, nullptr)();
        }
        if (keepOpenUntil) {
            if (keepOpenUntil())
                boxes.back().heldToTheEnd = true;
            else if (open_.elapsed() < 5000)
                return;
        }
        open_.invalidate();
        box->button(QMessageBox::Ok)->click();
    }

    QTimer timer_;
    QElapsedTimer open_;
};

struct LoopbackSender {
    net::Handle h = net::openDatagram(0);
    ~LoopbackSender() { net::close(h); }
    void send(int port, const QByteArray& data) const
    {
        net::sendTo(h, data.constData(), int(data.size()), {Loopback, net::toNetworkPort(port)});
    }
};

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
    return PortHolder().holds;
}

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

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i)
        bytes[i] = char('a' + i % 26);
    return bytes;
}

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
        BoxAnswerer boxes;
        Window w;
        QCOMPARE(w.text(), QString());
        QCOMPARE(w.server().BindingCount(), 0);
        QVERIFY(!w.server().Active());
        QVERIFY(reportPortIsFree());

        w.startListen->click();
        QVERIFY(w.server().Active());
        QVERIFY(!reportPortIsFree());
        QCOMPARE(w.text(), QString());
        QVERIFY(boxes.boxes.isEmpty());
    }

    void showsTheTextOfEachDatagram_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<QString>("text");

        QTest::newRow("ascii") << QByteArray("abc") << true << "abc";
        QTest::newRow("shorter-replaces-whole") << QByteArray("x") << true << "x";
        QTest::newRow("c8-led-ignored") << QByteArray("\xC8" "abc") << false << QString();
        QTest::newRow("gbk-lead-byte-c8-ignored") << QByteArray("\xC8\xCB\xD4\xB1") << false << QString();
        QTest::newRow("gbk-text") << QByteArray("\xC3\xC5\xBD\xFB\xC9\xCF\xB1\xA8") << true
                                  << QString::fromUtf8("门禁上报");
        QTest::newRow("empty") << QByteArray() << true << QString();
        QTest::newRow("zero-led") << QByteArray("\0abc", 4) << true << QString();
        QTest::newRow("third-byte-zero") << QByteArray("ab\0cd", 5) << true << "ab";
        QTest::newRow("1500-bytes-first-1024") << pattern(1500) << true << QString(pattern(1024));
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
        BoxAnswerer boxes;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        LoopbackSender sender;
        sender.send(ReportPort, "before");
        QTRY_COMPARE(w.text(), QString("before"));

        QSignalSpy changes(w.received, &QLineEdit::textChanged);
        sender.send(ReportPort, datagram);
        sender.send(ReportPort, "after");
        QTRY_COMPARE(w.text(), QString("after"));
        const QStringList expected = shown ? QStringList{text, "after"} : QStringList{"after"};
        QCOMPARE(texts(changes), expected);
        QVERIFY(boxes.boxes.isEmpty());
    }

    void secondClickAddsABindingWithoutASocket()
    {
        BoxAnswerer boxes;
        Window w;
        w.startListen->click();
        w.startListen->click();
        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(w.server().Active());
        QCOMPARE(w.server().BindingCount(), 2);
        QCOMPARE(w.server().Binding(0).IP, std::string("0.0.0.0"));
        QCOMPARE(w.server().Binding(0).Port, ReportPort);
        QCOMPARE(w.server().Binding(1).IP, std::string());
        QCOMPARE(w.server().Binding(1).Port, 0);
        QCOMPARE(w.server().Binding(1).Handle, net::InvalidHandle);

        LoopbackSender sender;
        sender.send(ReportPort, "still listening");
        QTRY_COMPARE(w.text(), QString("still listening"));
    }

    // A failed click leaves no binding and no socket behind, so the click
    // that works holds exactly one socket, on port 50000.
    void busyPortShowsTheBindErrorUntilItIsFree()
    {
        auto holder = std::make_unique<PortHolder>();
        QVERIFY(holder->holds);
        BoxAnswerer boxes;
        Window w;
        const int socketsBefore = openSockets();
        for (int click = 1; click <= 3; ++click) {
            w.startListen->click();
            QCOMPARE(boxes.boxes.size(), click);
            QCOMPARE(boxes.boxes.back().title, QString::fromUtf8(ApplicationTitle));
            QCOMPARE(boxes.boxes.back().text,
                     QString("Could not bind socket. Address and port are already in use."));
            QVERIFY(!w.server().Active());
            QCOMPARE(w.server().BindingCount(), 0);
            QCOMPARE(openSockets(), socketsBefore);
        }

        holder.reset();
        w.startListen->click();
        QCOMPARE(boxes.boxes.size(), 3);
        QVERIFY(w.server().Active());
        QCOMPARE(w.server().BindingCount(), 1);
        QCOMPARE(w.server().Binding(0).IP, std::string("0.0.0.0"));
        QCOMPARE(w.server().Binding(0).Port, ReportPort);
        if (socketsBefore >= 0)
            QCOMPARE(openSockets(), socketsBefore);  // the holder's gone, the server's come

        LoopbackSender sender;
        sender.send(ReportPort, "to port 50000");
        QTRY_COMPARE(w.text(), QString("to port 50000"));
    }

    // The error box runs its own loop; hand-overs are served in it.
    void handOverServedWhileABoxIsOpen()
    {
        BoxAnswerer boxes;
        Window w;
        w.startListen->click();
        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(w.server().Active());
        // A port text that is no number: the door-open click fails before it
        // sends, and only to loopback were it to send.
        w.form->findChild<QLineEdit*>("ip")->setText("127.0.0.1");
        w.form->findChild<QLineEdit*>("port")->setText("abc");

        LoopbackSender sender;
        boxes.onOpen = [&] { sender.send(ReportPort, "while the box is open"); };
        boxes.keepOpenUntil = [&] { return w.text() == "while the box is open"; };
        w.form->findChild<QPushButton*>("ButtonOpenDoor")->click();

        QCOMPARE(boxes.boxes.size(), 1);
        QVERIFY(boxes.boxes.front().heldToTheEnd);
        QCOMPARE(w.text(), QString("while the box is open"));
    }

    // Far more than the system's default receive queue holds.
    void datagramsWaitWhileTheWindowIsBusy()
    {
        constexpr int Count = 2000;
        BoxAnswerer boxes;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        QSignalSpy changes(w.received, &QLineEdit::textChanged);
        LoopbackSender sender;
        for (int i = 0; i < Count; ++i)  // the UI thread serves nothing meanwhile
            sender.send(ReportPort, "r" + QByteArray::number(i));

        QTRY_COMPARE_WITH_TIMEOUT(w.text(), QString("r%1").arg(Count - 1), 20000);
        const QStringList shown = texts(changes);
        QCOMPARE(shown.size(), Count);
        for (int i = 0; i < Count; ++i)
            QCOMPARE(shown[i], QString("r%1").arg(i));
    }

    // The UI thread is busy while a report arrives, so the listener waits
    // for its hand-over; stopping the server then returns at once and drops
    // the report unhandled, and the UI thread, free again, finds nothing
    // left to run.
    void stopWhileAHandOverIsPending()
    {
        BoxAnswerer boxes;
        Window w;
        w.startListen->click();
        QVERIFY(w.server().Active());
        LoopbackSender sender;
        sender.send(ReportPort, "handled");
        QTRY_COMPARE(w.text(), QString("handled"));

        sender.send(ReportPort, "pending");
        // Busy: no event is processed until the listener has taken it, and
        // 50 ms more.
        const net::Handle hs[] = {w.server().Binding(0).Handle};
        std::vector<bool> ready;
        for (int i = 0; i < 500 && net::waitReadable(hs, net::InvalidHandle, 0, ready) > 0; ++i)
            QThread::msleep(10);
        QCOMPARE(net::waitReadable(hs, net::InvalidHandle, 0, ready), 0);
        QThread::msleep(50);
        {
            const Deadline deadline(std::chrono::seconds(10), "SetActive(false) while a hand-over is pending");
            w.server().SetActive(false);
        }
        QVERIFY(!w.server().Active());
        QVERIFY(reportPortIsFree());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(w.text(), QString("handled"));
        QVERIFY(boxes.boxes.isEmpty());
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
        BoxAnswerer boxes;
        auto w = std::make_unique<Window>();
        if (listen) {
            w->startListen->click();
            QVERIFY(w->server().Active());
        }

        std::atomic<bool> stop = false;
        std::thread sending;
        const auto joinSender = qScopeGuard([&] {
            stop = true;
            if (sending.joinable())
                sending.join();
        });
        if (traffic) {
            sending = std::thread([&] {
                LoopbackSender sender;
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

        QVERIFY(boxes.boxes.isEmpty());
        QVERIFY(reportPortIsFree());
    }
};

QTEST_MAIN(TestReportListener)
#include "tst_reportlistener.moc"
