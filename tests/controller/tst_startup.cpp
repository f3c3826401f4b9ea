// The program binds the controller library when it is loaded: a copy of it
// without libqmtav.so beside it, or beside one that lacks an entry, ends
// before any of its own code runs, so no window can open. Started without a
// display, it says so in one line and ends with exit code 1.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <optional>

namespace {

struct Ended {
    QProcess::ExitStatus status = QProcess::CrashExit;
    int code = -1;
    QByteArray errors;
};

// Runs a copy of the program, alone in a folder of its own or with library
// copied beside it as libqmtav.so, with env. It has to end on its own (a
// window would keep it running); nothing if it could not be run or did not
// end.
std::optional<Ended> runCopy(const QString& library, QProcessEnvironment env)
{
    QTemporaryDir dir;
    const QString program = dir.filePath("qm-tav-r8-sample");
    if (!dir.isValid() || !QFile::copy(QM_TAV_PROGRAM, program))
        return std::nullopt;
    if (!library.isEmpty() && !QFile::copy(library, dir.filePath("libqmtav.so")))
        return std::nullopt;
    env.remove("LD_LIBRARY_PATH");
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, {});
    if (!process.waitForStarted() || !process.waitForFinished(30000))
        return std::nullopt;
    return Ended{process.exitStatus(), process.exitCode(), process.readAllStandardError()};
}

}  // namespace

class TestStartup : public QObject {
    Q_OBJECT

private slots:
    void libraryBoundAtLoad_data()
    {
        QTest::addColumn<QString>("library");   // copied beside the program, if any
        QTest::addColumn<QString>("platform");  // for the program's own start
        QTest::addColumn<QByteArray>("named");  // what the error names

        QTest::newRow("library-absent") << "" << "offscreen" << QByteArray("libqmtav.so");
        QTest::newRow("entry-missing") << QMTAV_NOENTRY << "offscreen" << QByteArray("freeBuffer");
        // The control case: with the library the program's own code runs,
        // and stops only on the display plugin that does not exist.
        QTest::newRow("library-present") << QMTAV_STANDIN << "no-such-platform" << QByteArray("no-such-platform");
    }

    void libraryBoundAtLoad()
    {
        QFETCH(QString, library);
        QFETCH(QString, platform);
        QFETCH(QByteArray, named);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", platform);
        const auto ended = runCopy(library, env);
        QVERIFY2(ended, "the program did not run, or kept running");
        QVERIFY2(ended->errors.contains(named), ended->errors.constData());

        const bool loaderStopped = QTest::currentDataTag() != QByteArray("library-present");
        // The loader's message and nothing else: not a line from the toolkit.
        QCOMPARE(ended->errors.contains("qt."), !loaderStopped);
        QCOMPARE(ended->status, QProcess::NormalExit);
        QCOMPARE(ended->code, loaderStopped ? 127 : 1);
    }

    // Without a display: one line that says so and how to mend it, exit 1,
    // not the toolkit's abort.
    void noDisplay_data()
    {
        QTest::addColumn<QString>("display");
        QTest::newRow("unset") << QString();
        QTest::newRow("no-server-there") << ":97";
    }
    void noDisplay()
    {
        QFETCH(QString, display);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
            env.remove(name);
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        const auto ended = runCopy(QMTAV_STANDIN, env);
        QVERIFY2(ended, "the program did not run, or kept running");
        QCOMPARE(ended->status, QProcess::NormalExit);
        QCOMPARE(ended->code, 1);
        QCOMPARE(ended->errors.count('\n'), 1);
        QVERIFY2(ended->errors.contains("no display") && ended->errors.contains("set DISPLAY")
                     && ended->errors.contains("QT_QPA_PLATFORM=offscreen"),
                 ended->errors.constData());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
