#include "frame.h"
#include "inttext.h"
#include "udpsocket.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

// A socket on 127.0.0.1 with a port the system chose.
struct Receiver {
    net::Handle h = net::openDatagram(0);
    std::uint16_t port = 0;  // host order
    Receiver()
    {
        net::bind(h, {inet_addr("127.0.0.1"), 0});
        net::Endpoint local;
        net::localEndpoint(h, local);
        port = ntohs(local.port);
    }
    ~Receiver() { net::close(h); }
    std::string portText() const { return std::to_string(port); }
    // One datagram, waiting at most a second.
    QByteArray take(net::Endpoint* from = nullptr)
    {
        std::vector<bool> ready;
        const net::Handle hs[] = {h};
        if (net::waitReadable(hs, net::InvalidHandle, 1000, ready) != 1)
            return "(nothing)";
        char buffer[100];
        net::Endpoint sender;
        const long n = net::receiveFrom(h, buffer, sizeof buffer, sender);
        if (from)
            *from = sender;
        return QByteArray(buffer, int(n));
    }
};

QByteArray frameBytes()
{
    OpenDoorFrame f;
    BuildOpenDoorFrame(f);
    return QByteArray(reinterpret_cast<const char*>(f.data()), int(f.size()));
}

int send(TUdpSocket& udp, const std::string& host, const std::string& port)
{
    const QByteArray frame = frameBytes();
    udp.setRemoteHost(host);
    udp.setRemotePort(port);
    udp.setActive(true);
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
        QTest::addColumn<QByteArray>("address");  // empty: none (INADDR_NONE)
        QTest::newRow("empty-is-any") << QByteArray("") << QByteArray("0.0.0.0");
        QTest::newRow("dotted") << QByteArray("127.0.0.1") << QByteArray("127.0.0.1");
        QTest::newRow("short-dotted") << QByteArray("127.1") << QByteArray("127.0.0.1");
        QTest::newRow("name-from-hosts") << QByteArray("localhost") << QByteArray("127.0.0.1");
        QTest::newRow("octet-out-of-range") << QByteArray("127.0.0.256") << QByteArray();
        QTest::newRow("all-ones-is-invalid") << QByteArray("255.255.255.255") << QByteArray();
        QTest::newRow("digit-led-never-looked-up") << QByteArray("3rd-floor") << QByteArray();
        QTest::newRow("leading-blank-is-a-name") << QByteArray(" 127.0.0.1") << QByteArray();
        QTest::newRow("nul-cuts-nothing") << QByteArray("127.0.0.1\0" "9", 11) << QByteArray();
        QTest::newRow("name-with-nul") << QByteArray("localhost\0x", 11) << QByteArray();
    }
    void resolveHost()
    {
        QFETCH(QByteArray, host);
        QFETCH(QByteArray, address);
        const std::uint32_t resolved = ResolveHost(std::string(host.constData(), size_t(host.size())));
        QCOMPARE(resolved, address.isEmpty() ? INADDR_NONE : inet_addr(address.constData()));
    }

    void sendsTheFrameAndKeepsTheSocket()
    {
        Receiver r;
        TUdpSocket udp;
        QCOMPARE(send(udp, "127.0.0.1", r.portText()), 36);
        net::Endpoint first, second;
        QCOMPARE(r.take(&first), frameBytes());
        QCOMPARE(send(udp, "127.0.0.1", r.portText()), 36);
        QCOMPARE(r.take(&second), frameBytes());
        QCOMPARE(second.port, first.port);

        udp.setRemoteHost("localhost");  // a changed text closes the socket
        QVERIFY(!udp.active());
        QCOMPARE(send(udp, "localhost", r.portText()), 36);
        QCOMPARE(r.take(), frameBytes());
    }

    // The system reports the ICMP answer to one datagram on the next send;
    // every click must still send its own datagram.
    void everySendToAClosedPortGoesOut()
    {
        std::string closedPort;
        {
            Receiver gone;
            closedPort = gone.portText();
        }
        TUdpSocket udp;
        for (int i = 0; i < 20; ++i)
            QCOMPARE(send(udp, "127.0.0.1", closedPort), 36);
    }

    void badPortLeavesTheSocketUnconnected()
    {
        Receiver r;
        TUdpSocket udp;
        QVERIFY_THROWS_EXCEPTION(EConvertError, send(udp, "127.0.0.1", "abc"));
        QVERIFY(udp.active());
        QVERIFY(!udp.connected());
        QCOMPARE(send(udp, "127.0.0.1", "abc"), -1);  // same texts: no retry
        QCOMPARE(send(udp, "127.0.0.1", r.portText()), 36);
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
        Receiver r;
        TUdpSocket udp;
        QCOMPARE(send(udp, host.toStdString(), r.portText()), -1);
        QVERIFY(udp.active());
        QVERIFY(!udp.connected());
        QCOMPARE(send(udp, host.toStdString(), r.portText()), -1);
    }
};

QTEST_APPLESS_MAIN(TestUdpSocket)
#include "tst_udpsocket.moc"
