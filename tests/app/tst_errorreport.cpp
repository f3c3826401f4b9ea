/*
 * Checks the wording and the look of the error boxes, for errors in a handler (Guarded) and at
 * startup (ShowStartupFailure), and the rule that ends a message with a full stop. Each box test
 * creates its own BoxWatcher, causes the error and then compares what the watcher recorded. The
 * watcher has to exist before the error is raised, as the box comes up during that call. Messages
 * that vary or hold more than ASCII are turned into GBK before they go in and compared as QString
 * afterwards.
 */
#include "boxwatcher.h"
#include "errorreport.h"
#include "exception.h"
#include "gbk.h"

#include <QTest>

// The class name is itself under test: startup boxes must show "ETestError", so renaming the class
// means changing the expected texts.
DECLARE_EXCEPTION(ETestError, Exception);

class TestErrorReport : public QObject {
    Q_OBJECT
private slots:
    // QTest finds these rows by the _data suffix and runs fullStop once for each.
    void fullStop_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        QTest::newRow("empty-stays-empty") << "" << "";
        QTest::newRow("full-stop-kept") << "Done." << "Done.";
        QTest::newRow("exclamation") << "Oops!" << "Oops!";
        QTest::newRow("parenthesis") << "(x)" << "(x)";
        QTest::newRow("comma") << "a," << "a,";
        QTest::newRow("dash") << "a-" << "a-";
        QTest::newRow("blank") << "a " << "a ";
        QTest::newRow("letter") << "abc" << "abc.";
        QTest::newRow("digit") << "x 1" << "x 1.";
        QTest::newRow("colon") << "a:" << "a:.";
        // '/' is 0x2F, right after '.' at 0x2E. In these rows a last character from the blank up
        // to '.' is left alone, and one from '/' upwards gets a stop.
        QTest::newRow("slash-above-full-stop") << "a/" << "a/.";
        QTest::newRow("chinese-last") << QString::fromUtf8("端口错误") << QString::fromUtf8("端口错误.");
        // In GBK this character is 0xD6 0xD0. Read as a signed char its last byte is negative, so
        // a signed comparison with '.' would wrongly leave the stop out.
        QTest::newRow("gbk-trail-byte-like-dot") << QString::fromUtf8("中") << QString::fromUtf8("中.");
        QTest::newRow("several-lines-last-counts") << "one.\r\ntwo" << "one.\r\ntwo.";
        // The first line ends in a letter and still gets no stop: only the end of the whole
        // message is looked at.
        QTest::newRow("several-lines-ending-blank") << "one\r\ntwo " << "one\r\ntwo ";
    }
    void fullStop()
    {
        QFETCH(QString, message);
        QFETCH(QString, shown);
        QCOMPARE(fromGbk(WithFullStop(toGbk(message))), shown);
    }

    void handlerErrorShowsTheBox()
    {
        BoxWatcher box;
        bool after = false;
        // The exception has to end inside Guarded; if it got out, the checks below would not be
        // reached.
        Guarded([&] {
            throw ETestError(toGbk(QString::fromUtf8("'abc' is not a valid integer value")));
            after = true;
        });
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.title, QString::fromUtf8("综合门禁控制器qm-tav-r8范例-QUORBA"));
        QCOMPARE(box.text, QString("'abc' is not a valid integer value."));
        QCOMPARE(box.icon, QMessageBox::Critical);
        QCOMPARE(box.buttons, QStringList{"OK"});
        QVERIFY(box.modal);
        QVERIFY(!after);
    }

    // Both boxes show a message as typed, however much it looks like markup.
    void markupIsShownAsTyped_data()
    {
        QTest::addColumn<bool>("startup");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("shown");
        // Holds a tag and an entity, so reading either one as markup would change what the user
        // sees.
        const QString bold = "'<b>7</b>&lt;' is not a valid integer value";
        const QString image = "'<img src=\"file:///etc/hostname\">' is not a valid integer value";
        QTest::newRow("handler-bold") << false << bold << bold + ".";
        QTest::newRow("handler-image") << false << image << image + ".";
        QTest::newRow("startup-bold") << true << bold << "Exception ETestError: " + bold + ".";
        QTest::newRow("startup-image") << true << image << "Exception ETestError: " + image + ".";
    }
    void markupIsShownAsTyped()
    {
        QFETCH(bool, startup);
        QFETCH(QString, message);
        QFETCH(QString, shown);
        BoxWatcher box;
        if (startup) {
            try {
                throw ETestError(toGbk(message));
            } catch (...) {
                // Must be called inside the handler, since current_exception is null once the
                // catch block has been left.
                ShowStartupFailure(std::current_exception());
            }
        } else {
            Guarded([&] { throw ETestError(toGbk(message)); });
        }
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.text, shown);
        // The text alone proves little: a box that renders markup still returns the string it was
        // given, so the format is checked too.
        QCOMPARE(box.textFormat, Qt::PlainText);
    }

    void emptyMessageGivesAnEmptyBox()
    {
        BoxWatcher box;
        // The box still comes up, and no lone full stop is put into it.
        Guarded([] { throw ETestError(""); });
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.text, QString());
    }

    void startupFailureNamesTheClass()
    {
        BoxWatcher box;
        try {
            throw ETestError("Winsock Initialization Error.");
        } catch (...) {
            ShowStartupFailure(std::current_exception());
        }
        QCOMPARE(box.seen, 1);
        QCOMPARE(box.title, QString("Application Error"));
        // Looks only for the parts that matter here; the exact startup wording is pinned by the
        // markup rows above.
        QVERIFY2(box.text.contains("ETestError"), qPrintable(box.text));
        QVERIFY2(box.text.contains("Winsock Initialization Error."), qPrintable(box.text));
        QCOMPARE(box.icon, QMessageBox::Critical);
    }
};

// Supplies main with the application object that message boxes need. The moc file is included
// below because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
