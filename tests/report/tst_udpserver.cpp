#include "deadline.h"
#include "handover.h"
#include "loopback.h"
#include "pattern.h"
#include "platform.h"
#include "receivequeue.h"
#include "udpserver.h"
#include "waituntil.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// What the handler was given for one datagram.
struct Received {
    QByteArray data;
    TIdSocketHandle* binding = nullptr;
    std::string peerIP;
    int peerPort = 0;
    TIdUDPServer* sender = nullptr;
    int run = 0;  // the UI thread's run that handled it
};

// The server's hand-over, served on the test's thread, which stands for the
// UI thread: it runs the queue whenever the test processes events (as
// QTRY_COMPARE does), and is busy whenever the test does not.
class UiThread : public QObject {
public:
    UiThread()
    {
        queue.attach([this] {
            ++handOvers_;
            QCoreApplication::postEvent(this, new QEvent(QEvent::User));
        });
    }
    ~UiThread() override { queue.detach(); }

    // Waits, busy, until n hand-overs have been asked for in all: the
    // listener then waits for the UI thread, and reads nothing more.
    bool handOversAsked(int n) const
    {
        return waitUntil([&] { return handOvers_ >= n; });
    }
    // The runs so far: each runs at most one batch of the listener's.
    int runs() const { return runs_; }
    // Serves until done holds, at most `seconds`, without the pauses of
    // QTRY_VERIFY between events: for a sender that waits for each datagram
    // to be handled.
    bool serveUntil(const std::function<bool()>& done, int seconds)
    {
        QEventLoop loop;
        QTimer check;
        QObject::connect(&check, &QTimer::timeout, &loop, [&] {
            if (done())
                loop.quit();
        });
        check.start(1);
        QTimer::singleShot(seconds * 1000, &loop, &QEventLoop::quit);
        loop.exec();
        return done();
    }

    HandOver queue;

protected:
    // The event is not read: only Qt's queue, which ThreadSanitizer cannot
    // see into, orders its making and its reading.
    void customEvent(QEvent*) override
    {
        ++runs_;
        queue.run();
    }

private:
    std::atomic<int> handOvers_ = 0;
    int runs_ = 0;
};

// Records every call of the handler, and the run of the UI thread that
// made it, which tells the batches apart.
class Recorder {
public:
    Recorder(TIdUDPServer& server, const UiThread& ui)
    {
        server.OnUDPRead = [this, &ui](TIdUDPServer* sender, std::span<const std::uint8_t> data,
                                       TIdSocketHandle* binding) {
            Received r{QByteArray(reinterpret_cast<const char*>(data.data()), qsizetype(data.size())),
                       binding, binding->PeerIP, binding->PeerPort, sender, ui.runs()};
            {
                std::lock_guard lock(mutex_);
                received_.push_back(r);
            }
            if (onEach)
                onEach(r);
            if (throwOn_ && r.data == throwOn_)
                throw std::runtime_error("handler failed");
        };
    }
    std::function<void(const Received&)> onEach;  // set before any datagram comes
    int count() const
    {
        std::lock_guard lock(mutex_);
        return int(received_.size());
    }
    std::vector<Received> all() const
    {
        std::lock_guard lock(mutex_);
        return received_;
    }
    QList<QByteArray> texts() const
    {
        QList<QByteArray> texts;
        for (const Received& r : all())
            texts << r.data;
        return texts;
    }
    void throwOn(const char* text) { throwOn_ = text; }

private:
    mutable std::mutex mutex_;
    std::vector<Received> received_;
    const char* throwOn_ = nullptr;
};

TIdSocketHandle& addLoopbackBinding(TIdUDPServer& server, int port = 0)
{
    TIdSocketHandle& binding = server.AddBinding();
    binding.IP = "127.0.0.1";
    binding.Port = port;
    return binding;
}

// Binds 127.0.0.1:port without any reuse option: succeeds only if no socket
// holds the port any more.
bool portIsFree(int port)
{
    return udpPortIsFree(port, net::inetAddr("127.0.0.1"));
}

}  // namespace

class TestUdpServer : public QObject {
    Q_OBJECT
private slots:
    void startsInactiveWithItsSettings()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        QCOMPARE(server.DefaultPort, 0);
        QCOMPARE(server.BufferSize, 8192);
        QCOMPARE(server.BroadcastEnabled, false);
        QCOMPARE(server.BindingCount(), 0);
        QVERIFY(!server.Active());

        TIdSocketHandle& first = server.AddBinding();
        QCOMPARE(first.IP, std::string());
        QCOMPARE(first.Port, 0);
        QCOMPARE(first.Handle, net::InvalidHandle);
        QCOMPARE(first.PeerIP, std::string());
        QCOMPARE(first.PeerPort, 0);
        server.DefaultPort = 1234;
        QCOMPARE(server.AddBinding().Port, 1234);
        QCOMPARE(server.BindingCount(), 2);
        QCOMPARE(&server.Binding(0), &first);
        QVERIFY(!server.Active());
    }

    void activationBindsAndReadsBackTheAddress()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        addLoopbackBinding(server);
        server.AddBinding();  // any local address
        server.SetActive(true);

        QVERIFY(server.Active());
        QCOMPARE(server.Binding(0).IP, std::string("127.0.0.1"));
        QCOMPARE(server.Binding(1).IP, std::string("0.0.0.0"));
        for (int i = 0; i < 2; ++i) {
            const TIdSocketHandle& b = server.Binding(i);
            QVERIFY(b.Handle != net::InvalidHandle);
            QVERIFY(b.Port > 0);
            net::Endpoint local;
            QVERIFY(net::localEndpoint(b.Handle, local));
            QCOMPARE(net::fromNetworkPort(local.port), b.Port);
            QVERIFY(!portIsFree(b.Port));
        }
        QVERIFY(server.Binding(0).Port != server.Binding(1).Port);
        QCOMPARE(server.ListenerError(), std::string());
    }

    void socketOptions_data()
    {
        QTest::addColumn<bool>("broadcastEnabled");
        QTest::addColumn<int>("broadcast");
        QTest::newRow("broadcast-off") << false << 0;
        QTest::newRow("broadcast-on") << true << 1;
    }

    // No reuse option, so a port that another socket holds is refused.
    void socketOptions()
    {
        QFETCH(bool, broadcastEnabled);
        QFETCH(int, broadcast);
        UiThread ui;
        TIdUDPServer server(ui.queue);
        server.BroadcastEnabled = broadcastEnabled;
        addLoopbackBinding(server);
        addLoopbackBinding(server);
        server.SetActive(true);
        for (int i = 0; i < 2; ++i) {
            const net::Handle h = server.Binding(i).Handle;
            using testplatform::SocketOption;
            QCOMPARE(testplatform::socketOption(h, SocketOption::Broadcast), broadcast);
            QCOMPARE(testplatform::socketOption(h, SocketOption::ReuseAddress), 0);
            QCOMPARE(testplatform::socketOption(h, SocketOption::ReusePort), 0);
        }
    }

    void deliversEachDatagramWithItsSender_data()
    {
        QTest::addColumn<QByteArray>("datagram");
        QTest::newRow("ascii") << QByteArray("abc");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("zero-bytes-kept") << QByteArray("\0a\0", 3);
        QTest::newRow("8192-bytes-whole") << pattern(8192);
    }

    void deliversEachDatagramWithItsSender()
    {
        QFETCH(QByteArray, datagram);
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);

        LoopbackSocket sender;
        QCOMPARE(sender.send(server.Binding(0).Port, datagram), int(datagram.size()));
        QTRY_COMPARE(recorder.count(), 1);
        const Received r = recorder.all().front();
        QCOMPARE(r.data, datagram);
        QCOMPARE(r.sender, &server);
        QCOMPARE(r.binding, &server.Binding(0));
        QCOMPARE(r.peerIP, std::string("127.0.0.1"));
        QCOMPARE(r.peerPort, sender.port);
    }

    void discardsADatagramLongerThanTheBuffer_data()
    {
        QTest::addColumn<int>("bufferSize");
        QTest::addColumn<int>("size");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("8192-of-8192") << 8192 << 8192 << true;
        QTest::newRow("8193-of-8192") << 8192 << 8193 << false;
        QTest::newRow("65507-of-8192") << 8192 << 65507 << false;
        QTest::newRow("100-of-100") << 100 << 100 << true;
        QTest::newRow("101-of-100") << 100 << 101 << false;
    }

    // Discarded whole, never truncated, and the next datagram comes through.
    void discardsADatagramLongerThanTheBuffer()
    {
        QFETCH(int, bufferSize);
        QFETCH(int, size);
        QFETCH(bool, delivered);
        UiThread ui;
        TIdUDPServer server(ui.queue);
        server.BufferSize = bufferSize;
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);

        LoopbackSocket sender;
        QCOMPARE(sender.send(server.Binding(0).Port, pattern(size)), size);
        sender.send(server.Binding(0).Port, "next");
        QList<QByteArray> expected;
        if (delivered)
            expected << pattern(size);
        expected << "next";
        QTRY_COMPARE(recorder.count(), int(expected.size()));
        QCOMPARE(recorder.texts(), expected);
    }

    void handlerErrorIsDropped_data()
    {
        QTest::addColumn<bool>("oneHandOver");
        QTest::newRow("as-they-come") << false;
        QTest::newRow("in-one-hand-over") << true;
    }

    // The datagrams after the failing one are handled, in its hand-over too.
    void handlerErrorIsDropped()
    {
        QFETCH(bool, oneHandOver);
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        recorder.throwOn("boom");
        addLoopbackBinding(server);
        server.SetActive(true);

        LoopbackSocket sender;
        QList<QByteArray> expected;
        if (oneHandOver) {  // the UI thread is busy while the two arrive
            sender.send(server.Binding(0).Port, "first");
            QVERIFY(ui.handOversAsked(1));
            expected << "first";
        }
        sender.send(server.Binding(0).Port, "boom");
        sender.send(server.Binding(0).Port, "after");
        expected << "boom" << "after";
        if (oneHandOver)
            QVERIFY(readableWithin(server.Binding(0).Handle, 1000));
        QTRY_COMPARE(recorder.count(), int(expected.size()));
        QCOMPARE(recorder.texts(), expected);
        if (oneHandOver)
            QCOMPARE(recorder.all()[1].run, recorder.all()[2].run);
        QCOMPARE(server.ListenerError(), std::string());
        QVERIFY(server.Active());
    }

    void activationErrors_data()
    {
        QTest::addColumn<std::string>("ip");
        QTest::addColumn<bool>("busyPort");
        QTest::addColumn<QString>("className");
        QTest::addColumn<QByteArray>("message");

        const QByteArray inUse = "Could not bind socket. Address and port are already in use.";
        QTest::newRow("port-in-use") << std::string("127.0.0.1") << true
                                     << "EIdCouldNotBindSocket" << inUse;
        QTest::newRow("port-in-use-any-address") << std::string() << true
                                                 << "EIdCouldNotBindSocket" << inUse;
        QTest::newRow("address-not-local") << std::string("192.0.2.1") << false << "EIdSocketError"
                                           << QByteArray("Socket Error # 10049\r\nCannot assign requested address.");
    }

    // The failing binding keeps its settings but no socket; the server stays
    // inactive and no listener runs.
    void activationErrors()
    {
        QFETCH(std::string, ip);
        QFETCH(bool, busyPort);
        QFETCH(QString, className);
        QFETCH(QByteArray, message);
        if (ip == "192.0.2.1" && testplatform::underWine())
            QSKIP("Wine binds an address that is not the machine's; Windows refuses it with 10049");
        LoopbackSocket holder;
        const int port = busyPort ? holder.port : 0;

        UiThread ui;
        TIdUDPServer server(ui.queue);
        TIdSocketHandle& binding = server.AddBinding();
        binding.IP = ip;
        binding.Port = port;
        try {
            server.SetActive(true);
            QFAIL("activation succeeded");
        } catch (const EIdException& e) {
            QCOMPARE(QString(e.className()), className);
            QCOMPARE(QByteArray::fromStdString(e.message()), message);
        }
        QVERIFY(!server.Active());
        QCOMPARE(binding.Handle, net::InvalidHandle);
        QCOMPARE(binding.IP, ip);
        QCOMPARE(binding.Port, port);
        QCOMPARE(server.ListenerError(), std::string());
    }

    void socketErrorMessage_data()
    {
        QTest::addColumn<int>("number");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("address-in-use") << 10048 << QByteArray("Socket Error # 10048\r\nAddress already in use.");
        QTest::newRow("access-denied") << 10013 << QByteArray("Socket Error # 10013\r\nAccess denied.");
        QTest::newRow("would-block-trailing-blank")
            << 10035 << QByteArray("Socket Error # 10035\r\nOperation would block. ");
        QTest::newRow("not-empty-without-full-stop")
            << 10066 << QByteArray("Socket Error # 10066\r\nDirectory not empty");
        QTest::newRow("host-not-found") << 11001 << QByteArray("Socket Error # 11001\r\nHost not found.");
        QTest::newRow("unknown-number-empty-text") << 10100 << QByteArray("Socket Error # 10100\r\n");
    }

    void socketErrorMessage()
    {
        QFETCH(int, number);
        QFETCH(QByteArray, message);
        QCOMPARE(QByteArray::fromStdString(SocketErrorMessage(number)), message);
    }

    void socketThatCannotBeAllocated()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        TIdSocketHandle& binding = addLoopbackBinding(server);

        // The exception is looked at only once the limit is lifted: the
        // sanitizer builds check each call on it, which takes a descriptor
        // of their own.
        std::exception_ptr failure;
        const bool limited = testplatform::withNoSocketLeft([&] {
            try {
                server.SetActive(true);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (!limited)
            QSKIP("this system has no limit on a process's sockets to set");
        QVERIFY2(failure, "activation succeeded");
        try {
            std::rethrow_exception(failure);
        } catch (const EIdInvalidSocket& e) {
            QCOMPARE(e.message(), std::string("Cannot allocate socket."));
            QCOMPARE(std::string(e.className()), std::string("EIdInvalidSocket"));
        }
        QVERIFY(!server.Active());
        QCOMPARE(binding.Handle, net::InvalidHandle);

        server.SetActive(true);
        QVERIFY(server.Active());
    }

    // A failed activation closes every socket it opened, the bound ones
    // before the failing binding included; the next activation starts over
    // for every binding.
    void failedActivationIsRetriedOverAllBindings()
    {
        auto holder = std::make_unique<LoopbackSocket>();
        const int busy = holder->port;
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        addLoopbackBinding(server, busy);
        addLoopbackBinding(server);

        QVERIFY_THROWS_EXCEPTION(EIdCouldNotBindSocket, server.SetActive(true));
        QVERIFY(!server.Active());
        const int first = server.Binding(0).Port;
        QVERIFY(first > 0);
        QVERIFY(portIsFree(first));
        for (int i = 0; i < 3; ++i)
            QCOMPARE(server.Binding(i).Handle, net::InvalidHandle);
        QCOMPARE(server.Binding(1).Port, busy);
        QCOMPARE(server.Binding(2).Handle, net::InvalidHandle);
        QCOMPARE(server.Binding(2).Port, 0);

        holder.reset();
        server.SetActive(true);
        QVERIFY(server.Active());
        QCOMPARE(server.Binding(0).Port, first);
        QCOMPARE(server.Binding(1).Port, busy);
        QVERIFY(server.Binding(2).Port > 0);

        LoopbackSocket sender;
        for (int i = 0; i < 3; ++i) {
            sender.send(server.Binding(i).Port, QByteArray::number(i));
            QTRY_COMPARE(recorder.count(), i + 1);
            QCOMPARE(recorder.all().back().binding, &server.Binding(i));
        }
    }

    // A further activation does nothing; a binding added while listening
    // gets no socket and is not listened on.
    void listeningServerOnlyGrowsItsList()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);
        const net::Handle h = server.Binding(0).Handle;
        const int port = server.Binding(0).Port;

        TIdSocketHandle& added = server.AddBinding();
        server.SetActive(true);
        QVERIFY(server.Active());
        QCOMPARE(server.Binding(0).Handle, h);
        QCOMPARE(server.Binding(0).Port, port);
        QCOMPARE(added.Handle, net::InvalidHandle);
        QCOMPARE(added.Port, 0);
        QCOMPARE(server.BindingCount(), 2);

        LoopbackSocket sender;
        sender.send(port, "still");
        QTRY_COMPARE(recorder.count(), 1);
        QCOMPARE(recorder.all().front().binding, &server.Binding(0));
    }

    // With datagrams already waiting on two sockets, the listener takes one
    // from each in turn, in the order of the bindings, and hands them all
    // over at once.
    void takesWaitingDatagramsInTurnsAndHandsThemOverTogether()
    {
        if (testplatform::underWine())
            QSKIP("under Wine the turns between the two sockets vary from run to run (seen once in "
                  "three runs): a zero-wait poll there does not always report a socket that is readable");
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        addLoopbackBinding(server);
        server.SetActive(true);
        const int a = server.Binding(0).Port, b = server.Binding(1).Port;

        LoopbackSocket sender;
        sender.send(a, "a0");
        QVERIFY(ui.handOversAsked(1));  // and the UI thread busy
        for (const char* text : {"a1", "a2", "a3"})
            sender.send(a, text);
        for (const char* text : {"b1", "b2", "b3"})
            sender.send(b, text);
        QVERIFY(readableWithin(server.Binding(0).Handle, 1000));
        QVERIFY(readableWithin(server.Binding(1).Handle, 1000));

        QTRY_COMPARE(recorder.count(), 7);
        QCOMPARE(recorder.texts(), (QList<QByteArray>{"a0", "a1", "b1", "a2", "b2", "a3", "b3"}));
        const std::vector<Received> all = recorder.all();
        for (std::size_t i = 2; i < all.size(); ++i)
            QCOMPARE(all[i].run, all[1].run);
        QVERIFY(all[1].run > all[0].run);
        for (const Received& r : all)
            QCOMPARE(r.peerPort, sender.port);
    }

    // A backlog is handed over in batches of at most 256 receives, each
    // batch only once the one before has been handled, all in order: 700,
    // or as many as the receive queue keeps.
    void aBacklogIsHandedOverInBoundedBatches()
    {
        constexpr int MaxBatch = 256;
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);
        const int backlog = reportQueueKeeps(3, 700);
        if (backlog <= MaxBatch)
            QSKIP(qPrintable(QString("a backlog of %1 is no more than a batch: ").arg(backlog)
                             + receiveQueueLimit(server.Binding(0).Handle)));

        LoopbackSocket sender;
        sender.send(server.Binding(0).Port, "first");
        QVERIFY(ui.handOversAsked(1));  // and the UI thread busy
        for (int i = 0; i < backlog; ++i)
            sender.send(server.Binding(0).Port, QByteArray::number(i));
        QVERIFY(readableWithin(server.Binding(0).Handle, 10000));

        // Generous: hundreds of hand-overs on a machine that may be busy.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), backlog + 1, 60000);
        const std::vector<Received> all = recorder.all();
        std::map<int, int> batches;
        for (int i = 0; i < backlog; ++i) {
            QCOMPARE(all[i + 1].data, QByteArray::number(i));
            ++batches[all[i + 1].run];
        }
        QVERIFY2(int(batches.size()) >= (backlog + MaxBatch - 1) / MaxBatch,
                 qPrintable(QString("%1 hand-overs").arg(batches.size())));
        for (const auto& [run, size] : batches)
            QVERIFY2(size <= MaxBatch, qPrintable(QString("run %1 brought %2").arg(run).arg(size)));
        QCOMPARE(batches.begin()->second, MaxBatch);  // the whole backlog was waiting
    }

    void moreThan64SocketsEndTheListener_data()
    {
        QTest::addColumn<int>("sockets");
        QTest::newRow("64-listen") << 64;
        QTest::newRow("65-end-the-listener") << 65;
    }

    // The server still counts as active, but nothing more is received.
    void moreThan64SocketsEndTheListener()
    {
        QFETCH(int, sockets);
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        for (int i = 0; i < sockets; ++i)
            addLoopbackBinding(server);
        server.SetActive(true);
        QVERIFY(server.Active());

        LoopbackSocket sender;
        const TIdSocketHandle& last = server.Binding(sockets - 1);
        if (sockets <= 64) {
            sender.send(last.Port, "last");
            QTRY_COMPARE(recorder.count(), 1);
            QCOMPARE(server.ListenerError(), std::string());
            return;
        }
        QTRY_COMPARE(server.ListenerError(), std::string("Set Size Exceeded."));
        sender.send(last.Port, "last");
        QVERIFY(readableWithin(last.Handle, 1000));  // nobody takes it
        QCOMPARE(recorder.count(), 0);
        QVERIFY(server.Active());
    }

    void stopClosesTheSockets_data()
    {
        QTest::addColumn<bool>("traffic");
        QTest::newRow("idle") << false;
        QTest::newRow("after-a-datagram") << true;
    }

    void stopClosesTheSockets()
    {
        QFETCH(bool, traffic);
        UiThread ui;
        auto server = std::make_unique<TIdUDPServer>(ui.queue);
        Recorder recorder(*server, ui);
        addLoopbackBinding(*server);
        addLoopbackBinding(*server);
        server->SetActive(true);
        const int ports[] = {server->Binding(0).Port, server->Binding(1).Port};
        if (traffic) {
            LoopbackSocket sender;
            sender.send(ports[1], "x");
            QTRY_COMPARE(recorder.count(), 1);
        }
        server.reset();
        QVERIFY(portIsFree(ports[0]));
        QVERIFY(portIsFree(ports[1]));
    }

    void deactivationAllowsAnotherActivation()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);
        const int port = server.Binding(0).Port;

        server.SetActive(false);
        QVERIFY(!server.Active());
        QCOMPARE(server.Binding(0).Handle, net::InvalidHandle);
        QVERIFY(portIsFree(port));

        server.SetActive(true);
        QVERIFY(server.Active());
        QCOMPARE(server.Binding(0).Port, port);
        LoopbackSocket sender;
        sender.send(port, "again");
        QTRY_COMPARE(recorder.count(), 1);
    }

    // A stop while hand-overs wait for a busy UI thread, one handed over
    // and one more waiting to be: deactivation returns at once, nothing
    // taken is handled afterwards, and the sockets are closed.
    void stopWhileAHandOverWaits()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        addLoopbackBinding(server);
        server.SetActive(true);
        const int ports[] = {server.Binding(0).Port, server.Binding(1).Port};

        LoopbackSocket sender;
        sender.send(ports[0], "never handled");
        QVERIFY(ui.handOversAsked(1));
        sender.send(ports[1], "nor this");
        QVERIFY(readableWithin(server.Binding(1).Handle, 1000));
        {
            const Deadline deadline(std::chrono::seconds(10), "SetActive(false) while a hand-over waits");
            server.SetActive(false);
        }
        QVERIFY(!server.Active());
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(recorder.count(), 0);
        QVERIFY(portIsFree(ports[0]));
        QVERIFY(portIsFree(ports[1]));
    }

    // OnUDPRead, on the UI thread, stops the server while the rest of its
    // batch waits: the stop returns, the rest is dropped, and the work left
    // running touches nothing that the stop destroyed (the sanitizer build
    // checks that).
    void stopFromInsideAHandler()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        recorder.onEach = [&](const Received& r) {
            if (r.data == "stop")
                server.SetActive(false);
        };
        addLoopbackBinding(server);
        server.SetActive(true);
        const int port = server.Binding(0).Port;
        const net::Handle h = server.Binding(0).Handle;

        // "first" is handed over and waits for the UI thread, which is busy;
        // the next three wait in the socket and come as one batch.
        LoopbackSocket sender;
        sender.send(port, "first");
        QVERIFY(ui.handOversAsked(1));
        for (const char* text : {"stop", "after 1", "after 2"})
            sender.send(port, text);
        QVERIFY(readableWithin(h, 1000));
        {
            const Deadline deadline(std::chrono::seconds(10), "a handler that stops the server");
            QTRY_VERIFY(!server.Active());
        }
        QCOMPARE(recorder.texts(), (QList<QByteArray>{"first", "stop"}));
        QVERIFY(portIsFree(port));
        QCOMPARE(server.ListenerError(), std::string());
    }

    // The UI thread appends bindings while the listener walks the list at the
    // start of every cycle. Each datagram waits for the one before to be
    // handled, so each makes a cycle of its own, and waits out the gathering
    // time after the hand-over before it: seconds in all.
    void bindingsAddedWhileDatagramsArrive()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);
        const int port = server.Binding(0).Port;

        std::atomic<bool> done = false;
        std::jthread sending([&] {
            LoopbackSocket sender;
            for (int i = 0; i < 2000 && !done; ++i) {
                sender.send(port, QByteArray::number(i));
                while (recorder.count() <= i && !done)
                    std::this_thread::yield();
            }
        });
        const auto joinSender = qScopeGuard([&] {
            done = true;
            sending.join();
        });
        int added = 0;
        for (; added < 20000 && recorder.count() < 2000; ++added) {
            server.AddBinding();
            QCoreApplication::processEvents();  // the hand-overs are served here
        }
        // Seconds on an idle machine; generous for a busy one.
        QVERIFY(ui.serveUntil([&] { return recorder.count() == 2000; }, 180));
        QCOMPARE(server.BindingCount(), 1 + added);
        QCOMPARE(server.ListenerError(), std::string());
    }

    // Reports that arrive while the UI thread is busy wait in the socket's
    // queue. The server's socket has the queue that asking for 8 MiB gets
    // (Linux reports twice what it grants; without root it grants at most
    // net.core.rmem_max), and that queue keeps every report of a burst that
    // fits it: ten thousand, or as many as such a queue keeps.
    void queueKeepsABurstWhileTheHandOverIsHeld()
    {
        UiThread ui;
        TIdUDPServer server(ui.queue);
        Recorder recorder(server, ui);
        addLoopbackBinding(server);
        server.SetActive(true);
        const net::Handle h = server.Binding(0).Handle;
        {
            LoopbackSocket probe;
            net::setReceiveBuffer(probe.h, 8 * 1024 * 1024);
            QCOMPARE(net::receiveBuffer(h), net::receiveBuffer(probe.h));
        }
        const int burst = reportQueueKeeps(5, 10000);
        if (burst < 100)
            QSKIP(qPrintable("a burst of 100 reports does not surely fit: " + receiveQueueLimit(h)));
        if (burst < 10000)
            qInfo("a burst of %d reports, not 10000: %s", burst, qPrintable(receiveQueueLimit(h)));

        LoopbackSocket sender;
        sender.send(server.Binding(0).Port, "first");
        QVERIFY(ui.handOversAsked(1));
        for (int i = 0; i < burst; ++i)
            QCOMPARE(sender.send(server.Binding(0).Port, QByteArray::number(i)), int(QByteArray::number(i).size()));

        QTRY_COMPARE_WITH_TIMEOUT(recorder.count(), burst + 1, 30000);
        const QList<QByteArray> texts = recorder.texts();
        for (int i = 0; i < burst; ++i)
            QCOMPARE(texts[i + 1], QByteArray::number(i));
    }
};

QTEST_GUILESS_MAIN(TestUdpServer)
#include "tst_udpserver.moc"
