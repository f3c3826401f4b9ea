// The window's service control, add-permission command and callback, run
// against the test build of the controller library. The door-open button is
// never clicked here.
#include "agentcallback.h"
#include "boxwatcher.h"
#include "doubleclient.h"
#include "tform1.h"
#include "threadlines.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <memory>
#include <thread>

namespace {

const void* const Agent = reinterpret_cast<const void*>(&AgentCallback);

QString hex(const QByteArray& bytes)
{
    return QString::fromLatin1(bytes.toHex());
}

QString callText(int code, const QByteArray& text, const QString& answer)
{
    return QStringLiteral("call %1 \"%2\" -> %3").arg(code).arg(hex(text), answer);
}

// The log as lines; the text after the last CR LF, if any, is the last item.
QList<QByteArray> lines(const std::string& text)
{
    return QByteArray::fromStdString(text).split('\n');
}

}  // namespace

class TestLibraryBridge : public QObject {
    Q_OBJECT

private:
    DoubleLibrary lib;
    std::unique_ptr<TForm1> form;

    QByteArray log() const { return QByteArray::fromStdString(form->LogText()); }
    void click(QPushButton* button) { button->click(); }

    // Every answer went back to freeBuffer exactly once, and nothing else did.
    void verifyAnswersFreedOnce()
    {
        QList<int> answered, freed;
        for (const auto& e : lib.events()) {
            if (e.event.entry == QmtavDoubleCall)
                answered << e.event.answer;
            else if (e.event.entry == QmtavDoubleFreeBuffer)
                freed << e.event.answer;
        }
        QCOMPARE(freed, answered);
        QCOMPARE(lib.outstanding(), std::size_t(0));
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(lib.resolve(), "the test build of libqmtav.so is not the one loaded");
    }

    void init()
    {
        lib.reset();
        form = std::make_unique<TForm1>();
        form->ip->setText(QStringLiteral("127.0.0.1"));
        form->show();
    }

    void cleanup()
    {
        lib.reset();
        form.reset();
    }

    void serviceOrder_data()
    {
        QTest::addColumn<QString>("clicks");
        QTest::addColumn<QStringList>("trace");
        QTest::addColumn<QByteArray>("log");

        const QString start0 = callText(0, "", "#0"), start1 = callText(0, "", "#1");
        QTest::newRow("start") << "S"
                               << QStringList{start0, "freeBuffer #0", "setCallback AgentCallback"}
                               << QByteArray("Memo1\r\nanswer 1\r\n");
        QTest::newRow("stop-without-start") << "T"
                                            << QStringList{"setCallback null", callText(1, "", "#0"), "freeBuffer #0"}
                                            << QByteArray("Memo1\r\nanswer 1\r\n");
        QTest::newRow("start-twice") << "SS"
                                     << QStringList{start0, "freeBuffer #0", "setCallback AgentCallback",
                                                    start1, "freeBuffer #1", "setCallback AgentCallback"}
                                     << QByteArray("Memo1\r\nanswer 1\r\nanswer 2\r\n");
        QTest::newRow("start-then-stop") << "ST"
                                         << QStringList{start0, "freeBuffer #0", "setCallback AgentCallback",
                                                        "setCallback null", callText(1, "", "#1"), "freeBuffer #1"}
                                         << QByteArray("Memo1\r\nanswer 1\r\nanswer 2\r\n");
    }

    void serviceOrder()
    {
        QFETCH(QString, clicks);
        QFETCH(QStringList, trace);
        QFETCH(QByteArray, log);
        for (QChar c : clicks)
            click(c == u'S' ? form->StartService : form->StopService);
        QCOMPARE(lib.trace(Agent), trace);
        QCOMPARE(this->log(), log);
        verifyAnswersFreedOnce();
    }

    void answers_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("null");
        QTest::addColumn<QByteArray>("log");

        for (const char* button : {"StartService", "StopService", "ButtonAddRight"}) {
            QTest::addRow("%s-null", button) << button << QByteArray() << true << QByteArray("Memo1\r\n\r\n");
            QTest::addRow("%s-empty", button) << button << QByteArray("") << false << QByteArray("Memo1\r\n\r\n");
            QTest::addRow("%s-crlf-inside", button)
                << button << QByteArray("a\r\nb") << false << QByteArray("Memo1\r\na\r\nb\r\n");
        }
        // 控制器服务已启动, as GBK
        QTest::newRow("gbk-kept") << "StartService"
                                  << QByteArray("\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xD2\xD1\xC6\xF4\xB6\xAF")
                                  << false
                                  << QByteArray("Memo1\r\n\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xD2\xD1\xC6\xF4\xB6\xAF\r\n");
    }

    void answers()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, answer);
        QFETCH(bool, null);
        QFETCH(QByteArray, log);
        lib.answer(null ? nullptr : answer.constData());
        click(form->findChild<QPushButton*>(button));
        QCOMPARE(this->log(), log);
        const QStringList trace = lib.trace(Agent);
        QCOMPARE(trace.count(QStringLiteral("freeBuffer %1").arg(null ? "null" : "#0")), qsizetype(1));
        verifyAnswersFreedOnce();
    }

    void permissionRecord_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QByteArray>("record");

        const QByteArray tail = "|\xD5\xC5\xC8\xFD|1234567890|2000-01-01 00:00:00|2030-01-01 23:59:59|255|65535|0|0";
        QTest::newRow("default-address") << "192.168.0.111" << "65535|192.168.0.111" + tail;
        QTest::newRow("empty") << "" << "65535|" + tail;
        QTest::newRow("blank-padded") << "  127.0.0.1 " << "65535|  127.0.0.1 " + tail;
        QTest::newRow("chinese") << QString::fromUtf8("控制器") << "65535|\xBF\xD8\xD6\xC6\xC6\xF7" + tail;
    }

    void permissionRecord()
    {
        QFETCH(QString, ip);
        QFETCH(QByteArray, record);
        form->ip->setText(ip);
        click(form->ButtonAddRight);
        QCOMPARE(lib.trace(Agent), (QStringList{callText(11, record, "#0"), "freeBuffer #0"}));
        QCOMPARE(log(), QByteArray("Memo1\r\nanswer 1\r\n"));
        if (QTest::currentDataTag() == QByteArray("default-address"))
            QCOMPARE(record.size(), 89);
    }

    // An address that would add fields or lines to the record, or cut it
    // short, is refused with the box; the library is not called.
    void recordShapeCannotChange_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::newRow("bar") << "1|2";
        QTest::newRow("bar-last") << "127.0.0.1|";
        QTest::newRow("cr") << "127.0.0.1\r";
        QTest::newRow("lf") << "127.0.0.1\n2";
        QTest::newRow("nul") << QString("127.0.0.1") + QChar(0) + "|x";
        QTest::newRow("gbk-bar-byte") << QString::fromUtf8("亅");  // 0x81 0x7C
    }
    void recordShapeCannotChange()
    {
        QFETCH(QString, ip);
        form->ip->setText(ip);
        BoxWatcher box;
        click(form->ButtonAddRight);
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.text, QString("The controller address cannot contain '|', a line break or a NUL character."));
        QVERIFY(lib.events().isEmpty());
        QCOMPARE(log(), QByteArray("Memo1\r\n"));
    }

    void permissionRecordBuiltEachClick()
    {
        click(form->ButtonAddRight);
        form->ip->setText(QStringLiteral("10.0.0.2"));
        click(form->ButtonAddRight);
        const auto events = lib.events();
        QCOMPARE(events.size(), 4);
        QVERIFY(events[0].bytes.startsWith("65535|127.0.0.1|"));
        QVERIFY(events[2].bytes.startsWith("65535|10.0.0.2|"));
        QCOMPARE(events[0].bytes.mid(16), events[2].bytes.mid(15));
        verifyAnswersFreedOnce();
    }

    // Pushed on the UI thread from inside call(): each line lands before the
    // answer of that call. The stop clears the callback before its call, so
    // what the library pushes there is not seen.
    void callbackInsideCall()
    {
        click(form->StartService);
        lib.answer("added");
        lib.pushInCall("p1");
        lib.pushInCall("");
        lib.pushInCall("p\r\n3");
        click(form->ButtonAddRight);
        lib.answer("stopped");
        lib.pushInCall("lost");
        click(form->StopService);
        QCOMPARE(log(), QByteArray("Memo1\r\nanswer 1\r\np1\r\n\r\np\r\n3\r\nadded\r\nstopped\r\n"));
        QCOMPARE(lib.delivered(), 3);
        verifyAnswersFreedOnce();
    }

    // Threads of the library push while the UI thread is inside call() and
    // the call waits for them: the callback must not wait for the UI thread.
    // Their lines are queued, so the push made later on the UI thread brings
    // them in first, in delivery order, ahead of its own line and the answer.
    void threadsInsideCall()
    {
        click(form->StartService);
        lib.answer("done");
        lib.threadsInCall(3, 300);
        lib.pushInCall("inline");
        click(form->ButtonAddRight);
        QCOMPARE(lib.stalls(), 0);
        const QByteArray text = log();
        QVERIFY(text.startsWith("Memo1\r\nanswer 1\r\nt"));
        QVERIFY(text.endsWith("\r\ninline\r\ndone\r\n"));
        QString error;
        QCOMPARE(threadLines(form->LogText(), "t", 3, &error), 900);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        verifyAnswersFreedOnce();
    }

    // Pushed by a thread before a click, still queued when the handler runs:
    // logged ahead of the answer, not after it.
    void queuedTextsComeBeforeTheNextAnswer_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("add-permission") << "ButtonAddRight" << QByteArray("answer 2");
        QTest::newRow("stop") << "StopService" << QByteArray("answer 2");
        QTest::newRow("start-again") << "StartService" << QByteArray("answer 2");
    }

    void queuedTextsComeBeforeTheNextAnswer()
    {
        QFETCH(QString, button);
        QFETCH(QByteArray, answer);
        click(form->StartService);
        lib.startThreads(2, 50, "b");
        lib.joinThreads();
        click(form->findChild<QPushButton*>(button));
        QString error;
        QCOMPARE(threadLines(form->LogText(), "b", 2, &error), 100);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(log().startsWith("Memo1\r\nanswer 1\r\nb"));
        QVERIFY(log().endsWith("\r\n" + answer + "\r\n"));
    }

    void threadsOfTheLibrary()
    {
        click(form->StartService);
        lib.startThreads(4, 2500, "x");
        lib.joinThreads();
        QTRY_COMPARE(lines(form->LogText()).size(), 2 + 10000 + 1);
        QString error;
        QCOMPARE(threadLines(form->LogText(), "x", 4, &error), 10000);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(lib.stalls(), 0);
    }

    // A stop while threads push: setCallback(null) waits for the push in
    // flight, which must not wait for the UI thread; what was delivered
    // before lands whole, each once, and nothing after.
    void stopWhileThreadsPush()
    {
        click(form->StartService);
        lib.startThreads(3, 3000, "y");
        click(form->StopService);
        lib.joinThreads();
        QCOMPARE(lib.stalls(), 0);
        const int delivered = lib.delivered();
        QString error;
        QTRY_COMPARE(threadLines(form->LogText(), "y", 3, &error), delivered);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(log().startsWith("Memo1\r\nanswer 1\r\n"));
    }

    void nullAndEmptyCallbackTexts_data()
    {
        QTest::addColumn<bool>("onUiThread");
        QTest::newRow("ui-thread") << true;
        QTest::newRow("other-thread") << false;
    }

    void nullAndEmptyCallbackTexts()
    {
        QFETCH(bool, onUiThread);
        const auto push = [] {
            AgentCallback(7, nullptr);
            AgentCallback(7, "");
            AgentCallback(7, "z");
        };
        const QByteArray expected("Memo1\r\n\r\n\r\nz\r\n");
        if (onUiThread) {
            // Appended before the callback returns.
            push();
            QCOMPARE(log(), expected);
            return;
        }
        std::thread(push).join();
        QTRY_COMPARE(log(), expected);
    }

    // Texts that come once the window is gone are dropped, and a new window
    // starts with its own first line only.
    void textsAfterTheWindowIsGone()
    {
        click(form->StartService);
        lib.startThreads(4, 3000, "z");
        QTRY_VERIFY(lib.delivered() > 100);
        form.reset();
        lib.joinThreads();
        QCOMPARE(lib.stalls(), 0);
        AgentCallback(0, "late");
        std::thread([] { AgentCallback(0, "late"); }).join();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        form = std::make_unique<TForm1>();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QCOMPARE(log(), QByteArray("Memo1\r\n"));
        std::thread([] { AgentCallback(0, "fresh"); }).join();
        QTRY_COMPARE(log(), QByteArray("Memo1\r\nfresh\r\n"));
    }
};

QTEST_MAIN(TestLibraryBridge)
#include "tst_librarybridge.moc"
