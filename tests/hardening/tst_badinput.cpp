// Bad texts in the two edits the program reads, `ip` and `port`, typed or
// pasted into a real window: texts of a mebibyte, characters GBK lacks,
// control characters and NULs. Each click ends in "36" to the address and
// port the texts name, in "-1", or in the error box; never in a crash, and
// never in a datagram to anywhere else. The test runs in a network namespace
// of its own (netns.sh), so everything sent passes its loopback, whose
// packet count shows every datagram that left, wherever it was going.
#include "boxwatcher.h"
#include "errorreport.h"
#include "doubleclient.h"
#include "doorframe.h"
#include "gbk.h"
#include "loopback.h"
#include "permissionrecord.h"
#include "socket.h"
#include "tform1.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

constexpr int MiB = 1024 * 1024;

// Packets that have left through loopback, the only way out here: the
// transmit count of lo in this namespace's /proc/net/dev.
qint64 loopbackPackets()
{
    QFile f("/proc/self/net/dev");
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QList<QByteArray> fields = QByteArray(line).replace(':', ": ").simplified().split(' ');
        if (fields.value(0) == "lo:")
            return fields.value(10).toLongLong();  // after 8 receive counts and the bytes sent
    }
    return -1;
}

QString repeated(const QString& unit, int count)
{
    return unit.repeated(count);
}

QString withNul(const char* before, const char* after)
{
    return QString::fromLatin1(before) + QChar(0) + QString::fromLatin1(after);
}

}  // namespace

class TestBadInput : public QObject {
    Q_OBJECT

private:
    DoubleLibrary lib;

    // Puts text into the edit as the user would: typed key by key, or pasted.
    static void enter(QLineEdit* edit, const QString& how, const QString& text)
    {
        edit->setFocus();
        edit->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(edit, Qt::Key_Delete);
        } else if (how == "typed") {
            // Each character as a key press that carries it, as a keyboard
            // or an input method sends it.
            for (const QChar c : text) {
                QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
                QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
                QApplication::sendEvent(edit, &press);
                QApplication::sendEvent(edit, &release);
            }
        } else {
            QGuiApplication::clipboard()->setText(text);
            QTest::keySequence(edit, QKeySequence::Paste);
        }
    }

    static void addColumns()
    {
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("outcome");
    }

    static void addIpRows()
    {
        const auto ip = [](const char* name, const char* how, const QString& text, const char* outcome) {
            QTest::newRow(name) << "ip" << how << text << outcome;
        };
        // How a text resolves is tst_udpsocket's and tst_inttext's: the rows
        // here are the texts that only an edit of the window gives, and a
        // few plain ones for the way through it.
        ip("ip-address", "typed", "127.0.0.1", "36");
        // Empty is 0.0.0.0, which names no peer: refused, not sent to this machine.
        ip("ip-empty", "typed", "", "-1");
        ip("ip-nul-inside", "pasted", withNul("127.0.0.1", "junk"), "-1");
        ip("ip-nul-after", "pasted", withNul("127.0.0.1", ""), "-1");
        ip("ip-nul-first", "pasted", withNul("", "127.0.0.1"), "-1");
        ip("ip-mebibyte-digits-after-address", "pasted", "127.0.0.1" + repeated("1", MiB), "-1");
        ip("ip-mebibyte-digits", "pasted", repeated("1", MiB), "-1");
        ip("ip-mebibyte-letters", "pasted", repeated("a", MiB), "-1");
        ip("ip-mebibyte-chinese", "pasted", repeated(QString::fromUtf8("中"), MiB / 2), "-1");
        ip("ip-non-gbk-after-address", "pasted", QString::fromUtf8("127.0.0.1😀"), "-1");
        ip("ip-non-gbk-first", "pasted", QString::fromUtf8("😀127.0.0.1"), "-1");
        ip("ip-lone-surrogate", "pasted", QString(QChar(0xD800)) + "127.0.0.1", "-1");
        ip("ip-control-after-address", "pasted", "127.0.0.1\x01", "-1");
        ip("ip-control-first", "pasted", "\x01" "127.0.0.1", "-1");
        ip("ip-escape-after-address", "pasted", "127.0.0.1\x1b[0m", "-1");
        // The IPv4 text conversion ends the address at white space.
        ip("ip-tab-after-address", "pasted", "127.0.0.1\t", "36");
        // Typing cannot put a control character into an edit.
        ip("ip-typed-controls-dropped", "typed", "127.0.0.1\x01\x02\x7f", "36");
    }

    // %R stands for the receiver's port. Port zero, typed as "$0" here: the
    // peer is refused for the port resolved, not for the text "0".
    static void addPortRows()
    {
        const auto port = [](const char* name, const char* how, const QString& text, const char* outcome) {
            QTest::newRow(name) << "port" << how << text << outcome;
        };
        port("port-number", "typed", "%R", "36");
        port("port-zero-hex", "typed", "$0", "-1");
        port("port-mebibyte-blanks-first", "pasted", repeated(" ", MiB) + "%R", "36");
        port("port-mebibyte-blanks-after", "pasted", "%R" + repeated(" ", MiB), "box");
        port("port-mebibyte-digits", "pasted", repeated("9", MiB), "box");
        port("port-mebibyte-chinese", "pasted", repeated(QString::fromUtf8("五"), MiB / 2), "box");
        port("port-nul-after", "pasted", withNul("%R", ""), "box");
        port("port-nul-inside", "pasted", withNul("%R", "1"), "box");
        port("port-nul-first", "pasted", withNul("", "%R"), "box");
        port("port-non-gbk", "pasted", QString::fromUtf8("%R😀"), "box");
        port("port-fullwidth-digits", "pasted", QString::fromUtf8("５００００"), "box");
        port("port-control-after", "pasted", "%R\x01", "box");
        port("port-tab-first", "pasted", "\t%R", "box");
        port("port-newline-after", "pasted", "%R\n", "box");
        port("port-typed-controls-dropped", "typed", "%R\x01\x1b", "36");
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(lib.resolve(), "the test build of libqmtav.so is not the one loaded");
        QVERIFY2(qEnvironmentVariableIsSet("QMTAV_OWN_NETNS"), "run me through netns.sh");
        QVERIFY(loopbackPackets() >= 0);
    }

    void init() { lib.reset(); }
    void cleanup() { lib.reset(); }

    // The outcome is what `msg` shows, or "box" for the error box, whose
    // text names the port text as it went in.
    void doorOpen_data()
    {
        addColumns();
        addIpRows();
        addPortRows();
    }

    void doorOpen()
    {
        QFETCH(QString, edit);
        QFETCH(QString, how);
        QFETCH(QString, text);
        QFETCH(QString, outcome);

        LoopbackSocket door;
        text.replace("%R", door.portText());
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.ip->setText("127.0.0.1");
        form.port->setText(QString::number(door.port));
        QLineEdit* const target = edit == "ip" ? form.ip : form.port;
        enter(target, how, text);
        if (how == "pasted")
            QCOMPARE(target->text().size(), text.size());
        form.msg->setText("before");

        const qint64 sentBefore = loopbackPackets();
        BoxWatcher box;
        form.ButtonOpenDoor->click();
        const qint64 sent = loopbackPackets() - sentBefore;

        if (outcome == "box") {
            QCOMPARE(box.seen, 1);
            const QString message = "'" + fromGbk(toGbk(target->text())) + "' is not a valid integer value.";
            if (message.size() <= 2 * BoxTextEnds + 1) {
                QCOMPARE(box.text, message);
            } else {
                // A mebibyte would hold the window for seconds and make
                // a box no one can read: it shows both ends.
                QCOMPARE(box.text.size(), 2 * BoxTextEnds + 1);
                QCOMPARE(box.text.left(BoxTextEnds), message.left(BoxTextEnds));
                QCOMPARE(box.text[BoxTextEnds], QChar(0x2026));
                QCOMPARE(box.text.right(BoxTextEnds), message.right(BoxTextEnds));
            }
            QCOMPARE(form.msg->text(), QString("before"));
            QCOMPARE(sent, 0);
            return;
        }
        QCOMPARE(box.seen, 0);
        QCOMPARE(form.msg->text(), outcome);
        if (outcome == "36") {
            QCOMPARE(sent, 1);
            QCOMPARE(door.take(), frameBytes());
        } else {
            QCOMPARE(sent, 0);
        }
    }

    // The add-permission command takes the same texts of `ip`: the library
    // gets the record, unless the text would change its shape (a NUL, a line
    // break, a '|'), which the box refuses before any call.
    void permissionRecord_data()
    {
        addColumns();
        addIpRows();
    }
    void permissionRecord()
    {
        QFETCH(QString, how);
        QFETCH(QString, text);
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        enter(form.ip, how, text);
        const qint64 sentBefore = loopbackPackets();
        BoxWatcher box;
        form.ButtonAddRight->click();
        QCOMPARE(loopbackPackets() - sentBefore, 0);

        const std::string ip = toGbk(form.ip->text());
        if (ip.find_first_of(std::string("|\r\n\0", 4)) != std::string::npos) {
            QCOMPARE(box.seen, 1);
            QVERIFY(lib.events().isEmpty());
            QCOMPARE(form.LogText(), std::string("Memo1\r\n"));
            return;
        }
        QCOMPARE(box.seen, 0);
        const QByteArray expected = QByteArray::fromStdString(PermissionRecord(ip));
        const auto events = lib.events();
        QCOMPARE(events.size(), 2);
        QCOMPARE(events[0].event.code, 11);
        QCOMPARE(events[0].bytes, expected);
        QCOMPARE(form.LogText(), std::string("Memo1\r\nanswer 1\r\n"));
    }

    // The box text of a long message keeps its first and last BoxTextEnds
    // characters, cut between characters, not bytes.
    void errorBoxText_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("shown");
        const int ends = BoxTextEnds;
        const QByteArray x(2 * ends, 'x');
        QTest::newRow("short-gets-full-stop") << QByteArray("bad") << QString("bad.");
        QTest::newRow("longest-whole") << x << QString(x + '.');
        QTest::newRow("one-over-cut") << x + 'y' << QString(x.left(ends)) + QChar(0x2026) + QString(x.right(ends - 2)) + "y.";
        const QByteArray gbk = QByteArray(ends - 1, 'a') + QByteArray("\xD6\xD0").repeated(4) + QByteArray(ends, 'b');
        QTest::newRow("gbk-at-the-cut") << gbk
            << QString(QByteArray(ends - 1, 'a')) + QString::fromUtf8("中") + QChar(0x2026)
                   + QString(QByteArray(ends - 1, 'b')) + '.';
    }
    void errorBoxText()
    {
        QFETCH(QByteArray, message);
        QFETCH(QString, shown);
        QCOMPARE(ErrorBoxText(message.toStdString()), shown);
    }
};

QTEST_MAIN(TestBadInput)
#include "tst_badinput.moc"
