/*
 * Sends door frames through TUdpSocket to a LoopbackSocket on the same machine and checks what
 * arrives, and checks ResolveHost on its own. The socket stays the same while the host and port
 * texts do, and a changed text closes it. A bad port, an unresolvable host or an address that
 * names no peer leaves it active but unconnected, and repeating the same texts then gives -1.
 */
#include "doorframe.h"
#include "inttext.h"
#include "loopback.h"
#include "udpsocket.h"

#include <QTest>


namespace {

// Does one complete send: both texts are set first, because changing one closes the socket, then
// SetActive(true) opens it if needed. Returns the bytes sent, 36 for a whole frame, or -1; an
// EConvertError from a bad port text passes through to the caller.
int send(TUdpSocket& udp, const std::string& host, const std::string& port)
{
    const QByteArray frame = frameBytes();
    udp.SetRemoteHost(host);
    udp.SetRemotePort(port);
    udp.SetActive(true);
    return udp.SendBytes(frame.constData(), int(frame.size()), 0);
}

}  // namespace

class TestUdpSocket : public QObject {
    Q_OBJECT
private slots:
    // No row sends anything: resolving only turns text into an address.
    void resolveHost_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("address");  // empty: none (net::AddressNone)
        QTest::newRow("empty-is-any") << QByteArray("") << QByteArray("0.0.0.0");
        QTest::newRow("dotted") << QByteArray("127.0.0.1") << QByteArray("127.0.0.1");
        QTest::newRow("short-dotted") << QByteArray("127.1") << QByteArray("127.0.0.1");
        QTest::newRow("name-from-hosts") << QByteArray("localhost") << QByteArray("127.0.0.1");
        QTest::newRow("octet-out-of-range") << QByteArray("127.0.0.256") << QByteArray();
        QTest::newRow("all-ones-is-invalid") << QByteArray("255.255.255.255") << QByteArray();
        QTest::newRow("digit-led-never-looked-up") << QByteArray("3rd-floor") << QByteArray();
        QTest::newRow("leading-blank-is-a-name") << QByteArray(" 127.0.0.1") << QByteArray();
        // The length 11 covers nine characters, the zero byte and the 9 after it. A resolver that
        // stopped at the zero byte would wrongly find 127.0.0.1.
        QTest::newRow("nul-cuts-nothing") << QByteArray("127.0.0.1\0" "9", 11) << QByteArray();
        QTest::newRow("name-with-nul") << QByteArray("localhost\0x", 11) << QByteArray();
    }
    void resolveHost()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, address);
        const std::uint32_t resolved = ResolveHost(std::string(host.constData(), size_t(host.size())));
        QCOMPARE(resolved, address.isEmpty() ? net::AddressNone : net::inetAddr(address.toStdString()));
    }

    void sendsTheFrameAndKeepsTheSocket()
    {
        LoopbackSocket r;
        TUdpSocket udp;
        QCOMPARE(send(udp, "127.0.0.1", r.portText().toStdString()), 36);
        int first = 0, second = 0;
        QCOMPARE(r.take(&first), frameBytes());
        QCOMPARE(send(udp, "127.0.0.1", r.portText().toStdString()), 36);
        QCOMPARE(r.take(&second), frameBytes());
        // Equal numbers from the two take() calls show that both datagrams came from the same
        // socket.
        QCOMPARE(second, first);

        udp.SetRemoteHost("localhost");  // a changed text closes the socket
        QVERIFY(!udp.Active());
        QCOMPARE(send(udp, "localhost", r.portText().toStdString()), 36);
        QCOMPARE(r.take(), frameBytes());
    }

    // The system reports the ICMP answer to one datagram on the next send;
    // every click must still send its own datagram.
    void everySendToAClosedPortGoesOut()
    {
        std::string closedPort;
        {
            LoopbackSocket gone;
            // Only the port number outlives the block; the socket that held it is gone, so the
            // datagrams below meet a port with no receiver.
            closedPort = gone.portText().toStdString();
        }
        TUdpSocket udp;
        for (int i = 0; i < 20; ++i)
            QCOMPARE(send(udp, "127.0.0.1", closedPort), 36);
    }

    void badPortLeavesTheSocketUnconnected()
    {
        LoopbackSocket r;
        TUdpSocket udp;
        QVERIFY_THROWS_EXCEPTION(EConvertError, send(udp, "127.0.0.1", "abc"));
        // The exception comes after the socket was opened and before it was connected, so the two
        // flags differ here.
        QVERIFY(udp.Active());
        QVERIFY(!udp.Connected());
        QCOMPARE(send(udp, "127.0.0.1", "abc"), -1);  // same texts: no retry
        // A new port text is enough to recover; the test needs no explicit close in between.
        QCOMPARE(send(udp, "127.0.0.1", r.portText().toStdString()), 36);
        QCOMPARE(r.take(), frameBytes());
    }

    void unresolvableHostGivesMinusOne_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::newRow("octet-out-of-range") << QByteArray("127.0.0.256");
        QTest::newRow("all-ones") << QByteArray("255.255.255.255");
        QTest::newRow("leading-blank") << QByteArray(" 127.0.0.1");
    }
    void unresolvableHostGivesMinusOne()
    {
        QFETCH(QByteArray, host);
        // Supplies a valid port, so the host alone is the reason for the failure.
        LoopbackSocket r;
        TUdpSocket udp;
        // Unlike a bad port text, a host that cannot be resolved raises no exception, not even on
        // the first send.
        QCOMPARE(send(udp, host.toStdString(), r.portText().toStdString()), -1);
        QVERIFY(udp.Active());
        QVERIFY(!udp.Connected());
        QCOMPARE(send(udp, host.toStdString(), r.portText().toStdString()), -1);
    }

    // 0.0.0.0 and port 0 name no peer: the connect fails and every send
    // gives -1, where Linux alone would deliver them to this machine.
    void addressesThatNameNoPeerFail_data()
    {
        QTest::addColumn<QByteArray>("host");
        QTest::addColumn<QByteArray>("port");
        // %R stands for the receiver's port, which is known only once the test body has made its
        // LoopbackSocket.
        QTest::newRow("empty-host") << QByteArray("") << QByteArray("%R");
        QTest::newRow("any-address") << QByteArray("0.0.0.0") << QByteArray("%R");
        QTest::newRow("port-zero") << QByteArray("127.0.0.1") << QByteArray("0");
        // An empty port text converts to 0, so this row ends up at the same address as the one
        // before it.
        QTest::newRow("empty-port") << QByteArray("127.0.0.1") << QByteArray("");
    }
    void addressesThatNameNoPeerFail()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, port);
        LoopbackSocket r;
        const std::string portText = QString(port).replace("%R", r.portText()).toStdString();
        TUdpSocket udp;
        QCOMPARE(send(udp, host.toStdString(), portText), -1);
        QVERIFY(udp.Active());
        QVERIFY(!udp.Connected());
        QCOMPARE(send(udp, host.toStdString(), portText), -1);

        // The same address is now tried without TUdpSocket, on a handle that was never connected:
        // net::sendTo must refuse it by itself, with the same error for each row.
        const net::Handle h = net::openDatagram(0);
        const QByteArray frame = frameBytes();
        const net::Endpoint to{net::inetAddr(host.isEmpty() ? "0.0.0.0" : host.constData()),
                               ResolvePort(portText)};
        QCOMPARE(net::sendTo(h, frame.constData(), int(frame.size()), to), -1);
        // Read before close(), so that it still belongs to the failed send.
        QCOMPARE(net::lastError(), 10049);
        net::close(h);
        // Covers all three sends above: none may have reached the receiver, even though two of the
        // rows use its real port.
        QCOMPARE(r.take(), QByteArray("(nothing)"));
    }
};

QTEST_APPLESS_MAIN(TestUdpSocket)
#include "tst_udpsocket.moc"
