/*
 * Calls the simulator's option parser, datagram describer and report builders directly and
 * compares what they return, with no event loop. Tests with a _data slot run once for each row
 * that slot adds, and QTEST compares a result with the column named in its second argument.
 * Command lines go through parse(), and the genuine door-open datagram comes from frame(), so the
 * expected bytes follow the shared frame builder. The tests share no changing state, so their
 * order does not matter.
 */
#include "cp936text.h"
#include "doorframe.h"
#include "simulator.h"

#include <QTest>


#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The frame as unsigned bytes: the conversion from char is modulo 256, so a negative char lands on
// its byte value, -1 on 0xFF.
Bytes frame()
{
    // Held in a variable because begin() and end() must belong to one array; two calls to
    // frameBytes() would give iterators into different temporaries.
    const QByteArray f = frameBytes();
    return Bytes(f.begin(), f.end());
}

// Encodes the arguments as UTF-8 first and then takes views of them. The views point into utf8,
// which must live until ParseOptions returns; the result outlives both vectors, so its error and
// report have to be strings of their own.
sim::ParsedOptions parse(const QStringList& args)
{
    std::vector<QByteArray> utf8;
    for (const QString& a : args)
        utf8.push_back(a.toUtf8());
    std::vector<std::string_view> views;
    for (const QByteArray& a : utf8)
        views.emplace_back(a.constData(), a.size());
    return sim::ParseOptions(views);
}

// A fixed time, so that whole texts can be compared; its single-digit hour, minute and second need
// their leading zeros.
const char* const SampleTime = "2025-05-01 08:05:09";

}  // namespace

// Lets a Bytes value be a test data column. The macro has to stand at global scope, outside the
// unnamed namespace.
Q_DECLARE_METATYPE(Bytes)

class TestSimulator : public QObject {
    Q_OBJECT
private slots:
    void optionsAreRead_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("listen");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("reportPort");
        QTest::addColumn<QString>("reportTo");
        QTest::addColumn<int>("statusSeconds");
        QTest::addColumn<bool>("help");

        // Zero status seconds stands for a flag that was not given: typing 0 is refused, as the
        // status-zero row further down shows.
        QTest::newRow("defaults-loopback-only") << QStringList{} << "127.0.0.1" << 65534 << 50000
                                                << "127.0.0.1" << 0 << false;
        QTest::newRow("every-address-when-named")
            << QStringList{"--listen", "0.0.0.0"} << "0.0.0.0" << 65534 << 50000 << "127.0.0.1" << 0
            << false;
        QTest::newRow("all-flags-separate-values")
            << QStringList{"--listen", "192.168.0.111", "--port", "6000", "--report-port", "7000",
                           "--report-to", "192.168.0.2", "--status", "5"}
            << "192.168.0.111" << 6000 << 7000 << "192.168.0.2" << 5 << false;
        // Values at the edge of their ranges must be accepted: 0 for the listening port, 65535 for
        // the report port, and 86400 seconds, a full day.
        QTest::newRow("values-after-equals-sign")
            << QStringList{"--port=0", "--report-port=65535", "--status=86400"} << "127.0.0.1" << 0
            << 65535 << "127.0.0.1" << 86400 << false;
        QTest::newRow("short-help") << QStringList{"-h"} << "127.0.0.1" << 65534 << 50000
                                    << "127.0.0.1" << 0 << true;
        QTest::newRow("long-help-among-others")
            << QStringList{"--port", "1", "--help"} << "127.0.0.1" << 1 << 50000 << "127.0.0.1" << 0
            << true;
    }

    void optionsAreRead()
    {
        QFETCH(QStringList, args);
        const sim::ParsedOptions parsed = parse(args);
        // Comes first because a failed QCOMPARE leaves the slot, so the options are looked at only
        // after a parse without error.
        QCOMPARE(QString::fromStdString(parsed.error), QString());
        const sim::Options& o = parsed.options;
        QTEST(QString::fromStdString(net::dotted(o.listen.address)), "listen");
        // The listening port is kept in network byte order, unlike reportPort. Read unconverted on
        // a little-endian machine, 65534 (0xFFFE) would come out as 65279 (0xFEFF).
        QTEST(net::fromNetworkPort(o.listen.port), "port");
        // QTEST fetches the expected value by the type of the actual one, so an int column needs
        // an int here.
        QTEST(int(o.reportPort), "reportPort");
        QTEST(QString::fromStdString(net::dotted(o.reportTo)), "reportTo");
        QTEST(o.statusSeconds, "statusSeconds");
        QTEST(o.help, "help");
        // No row passes --report, so the optional must be unset, which is not the same as holding
        // an empty text.
        QVERIFY(!o.report);
    }

    void badCommandLinesSayWhatIsWrong_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");

        QTest::newRow("unknown-flag") << QStringList{"--verbose"} << "unknown option '--verbose'";
        // The name in the message ends before the equals sign; the value is left out.
        QTest::newRow("unknown-flag-with-value")
            << QStringList{"--colour=red"} << "unknown option '--colour'";
        QTest::newRow("positional-argument")
            << QStringList{"192.168.0.111"} << "unexpected argument '192.168.0.111'";
        QTest::newRow("missing-value") << QStringList{"--port"} << "option '--port' needs a value";
        QTest::newRow("port-too-big") << QStringList{"--port", "65536"}
                                      << "invalid value '65536' for --port: expected a port from 0 to 65535";
        // The whole value must be a number: digits followed by other text are refused, not read as
        // 65534.
        QTest::newRow("port-not-a-number")
            << QStringList{"--port", "65534x"}
            << "invalid value '65534x' for --port: expected a port from 0 to 65535";
        // Must not wrap round: -1 squeezed into 16 bits would be 65535, a valid port.
        QTest::newRow("port-negative") << QStringList{"--port=-1"}
                                       << "invalid value '-1' for --port: expected a port from 0 to 65535";
        // Unlike --port, where 0 is accepted, a port to send to cannot be 0.
        QTest::newRow("report-port-zero")
            << QStringList{"--report-port", "0"}
            << "invalid value '0' for --report-port: expected a port from 1 to 65535";
        QTest::newRow("address-with-fifth-part")
            << QStringList{"--listen", "1.2.3.4.5"}
            << "invalid value '1.2.3.4.5' for --listen: expected an IPv4 address such as 127.0.0.1";
        QTest::newRow("address-as-host-name")
            << QStringList{"--report-to=localhost"}
            << "invalid value 'localhost' for --report-to: expected an IPv4 address such as 127.0.0.1";
        QTest::newRow("status-zero")
            << QStringList{"--status", "0"}
            << "invalid value '0' for --status: expected a whole number of seconds from 1 to 86400";
        QTest::newRow("status-fraction")
            << QStringList{"--status", "1.5"}
            << "invalid value '1.5' for --status: expected a whole number of seconds from 1 to 86400";
        // U+1F600 has no GBK code. The message still quotes the value as it was typed, in UTF-8.
        QTest::newRow("report-not-in-gbk")
            << QStringList{"--report", QString::fromUtf8("smile \U0001F600")}
            << QString::fromUtf8("invalid value 'smile \U0001F600' for --report: the text cannot be written in GBK");
        // Both arguments are wrong; the error for the leftmost one must be reported, not replaced
        // by the later one.
        QTest::newRow("first-error-wins")
            << QStringList{"--port", "x", "--bogus"}
            << "invalid value 'x' for --port: expected a port from 0 to 65535";
    }

    void badCommandLinesSayWhatIsWrong()
    {
        QFETCH(QStringList, args);
        QTEST(QString::fromStdString(parse(args).error), "error");
    }

    void reportTextIsSentAsGbk()
    {
        const sim::ParsedOptions parsed = parse({"--report", QString::fromUtf8("测试上报 abc")});
        // Guards the dereference below, since reading an empty optional is undefined.
        QVERIFY(parsed.options.report);
        QCOMPARE(QByteArray::fromStdString(*parsed.options.report),
                 QByteArray("\xB2\xE2\xCA\xD4\xC9\xCF\xB1\xA8 abc"));
        // An empty value still counts as given: an unset optional would compare unequal to the
        // empty string.
        QVERIFY(parse({"--report="}).options.report == std::string());
    }

    void helpNamesEveryFlag()
    {
        const QString usage = QString::fromStdString(sim::UsageText());
        for (const char* flag : {"--listen", "--port", "--report-port", "--report-to", "--status",
                                 "--report", "--help", "-h"})
            QVERIFY2(usage.contains(QLatin1String(flag)), flag);
    }

    void datagramsAreDescribed_data()
    {
        QTest::addColumn<Bytes>("datagram");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("doorOpen");

        // Three near misses of the real frame, to show that recognition depends on the exact
        // length and on the bytes up to the last.
        Bytes changedLast = frame();
        // Flipping the lowest bit gives a different byte whatever the frame ends with.
        changedLast.back() ^= 1;
        Bytes longer = frame();
        longer.push_back(0);
        Bytes shorter = frame();
        shorter.pop_back();

        QTest::newRow("door-open-frame") << frame() << "door opened" << true;
        QTest::newRow("frame-last-byte-changed")
            << changedLast
            << "unknown datagram, 36 bytes: 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 ..."
            << false;
        QTest::newRow("frame-one-byte-longer")
            << longer << "unknown datagram, 37 bytes: 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 ..."
            << false;
        QTest::newRow("frame-one-byte-short")
            << shorter << "unknown datagram, 35 bytes: 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 ..."
            << false;
        // With no bytes to show, the colon goes too.
        QTest::newRow("empty") << Bytes{} << "unknown datagram, 0 bytes" << false;
        // 0xC8 must print as two lower-case digits, not sign-extended to ffffffc8.
        QTest::newRow("short-text") << Bytes{'a', 'b', 0xC8}
                                    << "unknown datagram, 3 bytes: 61 62 c8" << false;
        // Sixteen is the most that is printed, so the ellipsis begins at seventeen. The
        // parentheses make sixteen copies of 0xAB; braces would make a two-byte datagram.
        QTest::newRow("exactly-sixteen-no-ellipsis")
            << Bytes(16, 0xAB)
            << "unknown datagram, 16 bytes: ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab" << false;
    }

    void datagramsAreDescribed()
    {
        QFETCH(Bytes, datagram);
        QTEST(QString::fromStdString(sim::DescribeDatagram(datagram)), "description");
        QTEST(sim::IsOpenDoorFrame(datagram), "doorOpen");
    }

    void doorOpenedReportIsShownByTheProgram()
    {
        const std::string report = sim::DoorOpenedReport(SampleTime);
        QCOMPARE(fromCp936(report), QString::fromUtf8("门已打开，时间：2025-05-01 08:05:09"));
        // The program shows a report up to its first zero byte and skips one
        // that starts with 0xC8.
        QVERIFY(report.find('\0') == std::string::npos);
        // Without the cast, a signed char holding 0xC8 is -56 and never equals 200, so the check
        // could not fail.
        QVERIFY(static_cast<unsigned char>(report.front()) != 0xC8);
    }

    void statusDatagramIsTheKindTheProgramSkips()
    {
        const std::string status = sim::StatusDatagram(SampleTime);
        QCOMPARE(static_cast<unsigned char>(status.front()), 0xC8u);
        // The marker byte is cut off first; what remains is plain ASCII and compares without
        // conversion.
        QCOMPARE(QByteArray::fromStdString(status.substr(1)), QByteArray(" status 2025-05-01 08:05:09"));
    }
};

// No application object is created, as nothing tested here needs one. The moc include below is
// required because the Q_OBJECT class is defined in a .cpp.
QTEST_APPLESS_MAIN(TestSimulator)
#include "tst_simulator.moc"
