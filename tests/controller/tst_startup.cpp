// The program binds the controller library when it is loaded: a copy of it
// without libqmtav.so beside it, or beside one that lacks an entry, ends
// before any of its own code runs, so no window can open.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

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

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = dir.filePath("qm-tav-r8-sample");
        QVERIFY(QFile::copy(QM_TAV_PROGRAM, program));
        if (!library.isEmpty())
            QVERIFY(QFile::copy(library, dir.filePath("libqmtav.so")));

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("LD_LIBRARY_PATH");
        env.insert("QT_QPA_PLATFORM", platform);
        process.setProcessEnvironment(env);
        process.start(program, {});
        QVERIFY(process.waitForStarted());
        // A window would keep it running: it has to end on its own.
        QVERIFY2(process.waitForFinished(30000), "the program kept running");
        const QByteArray errors = process.readAllStandardError();
        QVERIFY2(errors.contains(named), errors.constData());
        QVERIFY(process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0);

        const bool loaderStopped = QTest::currentDataTag() != QByteArray("library-present");
        // The loader's message and nothing else: not a line from the toolkit.
        QCOMPARE(errors.contains("qt."), !loaderStopped);
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), loaderStopped ? 127 : 1);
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
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString program = dir.filePath("qm-tav-r8-sample");
        QVERIFY(QFile::copy(QM_TAV_PROGRAM, program));
        QVERIFY(QFile::copy(QMTAV_STANDIN, dir.filePath("libqmtav.so")));

        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY", "LD_LIBRARY_PATH"})
            env.remove(name);
        if (!display.isEmpty())
            env.insert("DISPLAY", display);
        process.setProcessEnvironment(env);
        process.start(program, {});
        QVERIFY(process.waitForStarted());
        QVERIFY2(process.waitForFinished(30000), "the program kept running");
        const QByteArray errors = process.readAllStandardError();
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        QCOMPARE(errors.count('\n'), 1);
        QVERIFY2(errors.contains("no display") && errors.contains("set DISPLAY")
                     && errors.contains("QT_QPA_PLATFORM=offscreen"),
                 errors.constData());
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "tst_startup.moc"
