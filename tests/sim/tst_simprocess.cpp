// Runs the built controller-sim on 127.0.0.1 with ports the system chose,
// and talks to it the way the program does.

#include "cp936text.h"
#include "doorframe.h"
#include "loopback.h"
#include "platform.h"
#include "socket.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// How long a test waits for the simulator's answer.
constexpr int AnswerMs = 5000;

// The simulator as a child process, with its output read line by line.
class Sim {
public:
    // A failed start is not reported here. It shows up later, when listeningPort() finds no line
    // and returns 0.
    explicit Sim(const QStringList& args)
    {
        process_.start(QStringLiteral(SIM_PATH), args);
        process_.waitForStarted();
    }
    ~Sim()
    {
        // A failed QVERIFY or QCOMPARE returns from the test at once, so the simulator may still
        // be running here. It is killed and waited for, so that no child outlives its test.
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    // Waits up to five seconds for a line matching pattern; returns its
    // match, empty when none came.
    QRegularExpressionMatch waitForLine(const QString& pattern)
    {
        // Lines are used up as they are read. One that was passed over stays in seen_ but is not
        // searched again, so callers must ask for lines in the order the simulator prints them.
        const QRegularExpression re(pattern);
        QDeadlineTimer deadline(5000);
        for (;;) {
            // Buffered lines come first: waitForReadyRead() reports only new data, so a line that
            // had already arrived would otherwise be missed. This also lets the last output be
            // read after the process has exited.
            while (process_.canReadLine()) {
                // Trimming drops the line ending, \r\n included, so that patterns can end in $.
                const QString line = QString::fromUtf8(process_.readLine()).trimmed();
                seen_ << line;
                if (auto m = re.match(line); m.hasMatch())
                    return m;
            }
            // One deadline covers all the lines, so steady output that does not match cannot
            // prolong the wait. The wait also fails early if the process exits.
            if (deadline.hasExpired() || !process_.waitForReadyRead(int(deadline.remainingTime())))
                return {};
        }
    }
    std::uint16_t listeningPort()
    {
        // With --port 0 the system picks the port, so this line is the only way to learn it. 0
        // means that the line never came.
        const auto m = waitForLine(R"(listening on 127\.0\.0\.1:(\d+), reports go to port \d+$)");
        return m.hasMatch() ? std::uint16_t(m.captured(1).toUInt()) : 0;
    }
    QString seen() const { return seen_.join('\n'); }
    QProcess& process() { return process_; }

private:
    QProcess process_;
    QStringList seen_;
};

}  // namespace

class TestSimProcess : public QObject {
    Q_OBJECT
private slots:
    void helpExplainsEveryFlag()
    {
        QProcess p;
        p.start(QStringLiteral(SIM_PATH), {"--help"});
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 0);
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        for (const char* flag : {"--listen ADDR", "--port PORT", "--report-port PORT",
                                 "--report-to ADDR", "--status SECONDS", "--report TEXT", "--help"})
            QVERIFY2(out.contains(QLatin1String(flag)), flag);
    }

    void badFlagsExitWithTwo_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("unknown-flag") << QStringList{"--door", "1"} << "unknown option '--door'";
        // 70000 is above 65535, the highest port number.
        QTest::newRow("port-out-of-range")
            << QStringList{"--port", "70000"} << "invalid value '70000' for --port";
        QTest::newRow("missing-value") << QStringList{"--listen"} << "option '--listen' needs a value";
    }

    void badFlagsExitWithTwo()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QProcess p;
        p.start(QStringLiteral(SIM_PATH), args);
        QVERIFY(p.waitForFinished());
        // The exit code means something only after a normal exit, so this is checked first.
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), 2);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        QVERIFY2(err.startsWith("controller-sim: " + message), qPrintable(err));
        QVERIFY2(err.contains("Try 'controller-sim --help'."), qPrintable(err));
        QCOMPARE(p.readAllStandardOutput(), QByteArray());
    }

    void answersDoorOpenWithReportToSender()
    {
        // The frame goes out from one port and the report comes back to the
        // report port, as with the program's two sockets.
        LoopbackSocket door;
        // Needed before the simulator starts, because its port goes on the command line.
        LoopbackSocket reports;
        Sim sim({"--port", "0", "--report-port", QString::number(reports.port)});
        const std::uint16_t simPort = sim.listeningPort();
        QVERIFY2(simPort != 0, qPrintable(sim.seen()));

        door.send(simPort, frameBytes());
        int from = 0;
        const QByteArray report = reports.take(&from, AnswerMs);
        QCOMPARE(from, int(simPort));
        // The 19 characters are the date (10), a space and the time (8).
        const auto text = QRegularExpression(QString::fromUtf8("^门已打开，时间：(.{19})$"))
                              .match(fromCp936(report));
        QVERIFY2(text.hasMatch(), qPrintable(fromCp936(report)));
        const QDateTime when = QDateTime::fromString(text.captured(1), "yyyy-MM-dd HH:mm:ss");
        QVERIFY(std::abs(when.secsTo(QDateTime::currentDateTime())) < 60);
        // Dots and brackets in the text are escaped, and the $ is added afterwards so that it
        // stays an anchor. The size counts CP936 bytes, not characters: 8 Chinese characters and
        // marks at 2 bytes each plus 19 for the time make 35.
        const QString senderAndResult = QRegularExpression::escape(
            QString("127.0.0.1:%1  door opened, report sent to 127.0.0.1:%2 (%3 bytes)")
                .arg(door.port).arg(reports.port).arg(report.size())) + '$';
        QVERIFY2(sim.waitForLine(senderAndResult).hasMatch(), qPrintable(sim.seen()));

        // Anything else is reported and left unanswered: the next datagram
        // back is the answer to the frame sent after it.
        door.send(simPort, "hello");
        QVERIFY2(sim.waitForLine(QString("127.0.0.1:%1  unknown datagram, 5 bytes: 68 65 6c 6c 6f$")
                                     .arg(door.port))
                     .hasMatch(),
                 qPrintable(sim.seen()));
        // The start of a valid frame is not enough: cut to 35 bytes, it must count as unknown.
        door.send(simPort, frameBytes().left(35));
        door.send(simPort, frameBytes());
        const QString second = fromCp936(reports.take(nullptr, AnswerMs));
        QVERIFY2(second.startsWith(QString::fromUtf8("门已打开")), qPrintable(second));
        QVERIFY(sim.waitForLine("unknown datagram, 35 bytes").hasMatch());
        // The first "door opened" line was used up above, so this match can only come from the
        // second whole frame.
        QVERIFY(sim.waitForLine("door opened").hasMatch());
    }

    void sendsPlainReportThenStatusDatagrams()
    {
        LoopbackSocket pc;
        // No frame is sent in this test: with --report-to the simulator has an address to send to
        // from the start.
        Sim sim({"--port=0", "--report-to", "127.0.0.1", "--report-port", QString::number(pc.port),
                 "--status", "1", "--report", QString::fromUtf8("测试上报")});
        const std::uint16_t simPort = sim.listeningPort();
        QVERIFY2(simPort != 0, qPrintable(sim.seen()));

        QCOMPARE(fromCp936(pc.take(nullptr, AnswerMs)), QString::fromUtf8("测试上报"));

        QElapsedTimer between;
        for (int i = 0; i < 2; ++i) {
            const QByteArray status = pc.take(nullptr, AnswerMs);
            // Plain char may be signed, which would make this byte -56 instead of 200, hence the
            // casts.
            QCOMPARE(quint8(status.front()), quint8(0xC8));
            // The clock starts once the first status has been read, so it measures the gap to the
            // second. The limit of 500 ms leaves room for the first being read late.
            if (i == 0)
                between.start();
        }
        // One a second, not a burst.
        QVERIFY2(between.elapsed() > 500, qPrintable(QString::number(between.elapsed())));
        // The space after the port keeps 5000 from matching 50001.
        QVERIFY(sim.waitForLine(QString("status sent to 127.0.0.1:%1 ").arg(pc.port)).hasMatch());
    }

    void stopsCleanlyOnSignal_data()
    {
        QTest::addColumn<int>("request");
        QTest::newRow("sigterm") << int(testplatform::StopRequest::Terminate);
        QTest::newRow("sigint-ctrl-c") << int(testplatform::StopRequest::Interrupt);
    }

    void stopsCleanlyOnSignal()
    {
        QFETCH(int, request);
        // With an hour between status datagrams, an exit within five seconds shows that stopping
        // does not wait for the next one.
        Sim sim({"--port", "0", "--status", "3600"});
        // Waiting for this line matters: a signal sent too early could end the process by default
        // action, before the simulator's own code runs.
        QVERIFY(sim.listeningPort() != 0);
        if (!testplatform::requestStop(sim.process().processId(), testplatform::StopRequest(request)))
            QSKIP("this system has no way to ask one console program to stop");
        QVERIFY(sim.process().waitForFinished(5000));
        // A process ended by an unhandled signal would give CrashExit.
        QCOMPARE(sim.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(sim.process().exitCode(), 0);
        QVERIFY2(sim.waitForLine(R"(  stopped$)").hasMatch(), qPrintable(sim.seen()));
    }

    void busyPortExitsWithOne()
    {
        // Holds the port for the whole test, so the simulator cannot bind it.
        LoopbackSocket holder;
        QProcess p;
        p.start(QStringLiteral(SIM_PATH), {"--port", QString::number(holder.port)});
        QVERIFY(p.waitForFinished());
        QCOMPARE(p.exitCode(), 1);
        // (Windows ends a line of text output with \r\n.)
        // In the system's own words.
#ifdef _WIN32
        const QString inUse = "Address already in use. (10048)";
#else
        const QString inUse = "Address already in use (errno 98)";
#endif
        // The whole error output is compared, so no extra line may appear.
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()).replace("\r\n", "\n"),
                 QString("controller-sim: cannot listen on 127.0.0.1:%1: %2\n").arg(holder.port).arg(inUse));
    }
};

QTEST_GUILESS_MAIN(TestSimProcess)
#include "tst_simprocess.moc"
