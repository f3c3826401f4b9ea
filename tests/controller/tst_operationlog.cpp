// The operation log of the window, read back through its CR LF accessor.
#include "doubleclient.h"
#include "tform1.h"

#include <QInputMethodEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTest>

#include <memory>

class TestOperationLog : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<TForm1> form;

    QByteArray log() const { return QByteArray::fromStdString(form->LogText()); }
    void append(const QByteArray& line) { form->AppendLogLine(line.toStdString()); }

    // Latin text as keys; other text as an input method commits it.
    void type(const QString& text)
    {
        bool latin = true;
        for (QChar c : text)
            latin = latin && c.unicode() < 0x80;
        if (latin) {
            QTest::keyClicks(form->Memo1, text);
            return;
        }
        QInputMethodEvent commit;
        commit.setCommitString(text);
        QCoreApplication::sendEvent(form->Memo1, &commit);
    }

private slots:
    void initTestCase()
    {
        DoubleLibrary lib;
        QVERIFY2(lib.resolve(), "the test build of libqmtav.so is not the one loaded");
    }

    void init()
    {
        form = std::make_unique<TForm1>();
        form->show();
    }

    void cleanup() { form.reset(); }

    void startsWithItsName()
    {
        QCOMPARE(log(), QByteArray("Memo1\r\n"));
        QCOMPARE(log().size(), 7);
    }

    void settings()
    {
        QPlainTextEdit* memo = form->findChild<QPlainTextEdit*>("Memo1");
        QVERIFY(memo);
        QVERIFY(!memo->isReadOnly());
        QCOMPARE(memo->lineWrapMode(), QPlainTextEdit::WidgetWidth);
        QCOMPARE(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QCOMPARE(memo->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
        QVERIFY(memo->tabChangesFocus());
        QCOMPARE(memo->maximumBlockCount(), 0);
    }

    void appends_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<QByteArray>("log");

        QTest::newRow("one-line") << QList<QByteArray>{"L"} << QByteArray("Memo1\r\nL\r\n");
        QTest::newRow("empty-line") << QList<QByteArray>{""} << QByteArray("Memo1\r\n\r\n");
        QTest::newRow("crlf-inside") << QList<QByteArray>{"a\r\nb"} << QByteArray("Memo1\r\na\r\nb\r\n");
        QTest::newRow("crlf-at-end") << QList<QByteArray>{"a\r\n"} << QByteArray("Memo1\r\na\r\n\r\n");
        QTest::newRow("in-order") << QList<QByteArray>{"1", "", "3"} << QByteArray("Memo1\r\n1\r\n\r\n3\r\n");
        // 张三 启动
        QTest::newRow("gbk") << QList<QByteArray>{"\xD5\xC5\xC8\xFD \xC6\xF4\xB6\xAF"}
                             << QByteArray("Memo1\r\n\xD5\xC5\xC8\xFD \xC6\xF4\xB6\xAF\r\n");
        QTest::newRow("blanks-and-tab") << QList<QByteArray>{"  a\tb  "} << QByteArray("Memo1\r\n  a\tb  \r\n");
        QTest::newRow("long-line") << QList<QByteArray>{QByteArray(5000, 'w')}
                                   << "Memo1\r\n" + QByteArray(5000, 'w') + "\r\n";
    }

    void appends()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(QByteArray, log);
        for (const QByteArray& line : lines)
            append(line);
        QCOMPARE(this->log(), log);
    }

    // Only CR LF breaks a line; a lone CR or LF stays in its line, shows as
    // nothing, and reads back as it came.
    void lineEnds_data()
    {
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<int>("shown");  // lines of the memo, "Memo1" and the empty last one included

        QTest::newRow("lone-cr") << QList<QByteArray>{"a\rb"} << 3;
        QTest::newRow("lone-lf") << QList<QByteArray>{"a\nb"} << 3;
        QTest::newRow("cr-lf") << QList<QByteArray>{"a\r\nb"} << 4;
        QTest::newRow("lf-cr") << QList<QByteArray>{"a\n\rb"} << 3;
        QTest::newRow("trailing-cr") << QList<QByteArray>{"a\r"} << 3;
        QTest::newRow("trailing-lf") << QList<QByteArray>{"a\n"} << 3;
        QTest::newRow("leading-lf") << QList<QByteArray>{"\nb"} << 3;
        QTest::newRow("cr-alone") << QList<QByteArray>{"\r"} << 3;
        QTest::newRow("cr-cr-lf") << QList<QByteArray>{"a\r\r\nb"} << 4;
        QTest::newRow("several") << QList<QByteArray>{"1\r2\n3\r\n4\n\r5\r\r\n"} << 5;
        QTest::newRow("cr-then-lf-across-lines") << QList<QByteArray>{"a\r", "\nb"} << 4;
        // 张三, a lone LF, 启动
        QTest::newRow("gbk-around-lf") << QList<QByteArray>{"\xD5\xC5\xC8\xFD\n\xC6\xF4\xB6\xAF"} << 3;
    }

    void lineEnds()
    {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(int, shown);
        QByteArray expected = "Memo1\r\n";
        for (const QByteArray& line : lines) {
            append(line);
            expected += line + "\r\n";
        }
        QCOMPARE(log(), expected);
        QCOMPARE(form->Memo1->blockCount(), shown);
    }

    // A lone CR or LF takes no room on its line; the user edits around it.
    void loneLineEndShowsAsNothing()
    {
        append("a\rb");
        append("ab");
        append("a\nb");
        QTextDocument* memo = form->Memo1->document();
        // Where the caret stands before each character of a line.
        const auto x = [&](int line, int position) {
            const QTextBlock block = memo->findBlockByNumber(line);
            memo->documentLayout()->blockBoundingRect(block);  // lays it out
            return block.layout()->lineAt(0).cursorToX(position);
        };
        for (int line : {1, 3}) {
            QCOMPARE(memo->findBlockByNumber(line).length(), 4);  // a, the lone end, b, and the line break
            QVERIFY(x(line, 1) > x(line, 0));                     // a
            QVERIFY2(qAbs(x(line, 2) - x(line, 1)) <= 1,          // the lone end: no room (to rounding)
                     qPrintable(QString("%1 to %2").arg(x(line, 1)).arg(x(line, 2))));
            QVERIFY(x(line, 3) > x(line, 2));                     // b
        }
        QTextCursor caret = form->Memo1->textCursor();
        caret.setPosition(memo->findBlockByNumber(1).position() + 3);  // after "a", CR, "b"
        form->Memo1->setTextCursor(caret);
        QTest::keyClicks(form->Memo1, QStringLiteral("c"));
        QTest::keyClick(form->Memo1, Qt::Key_Left);
        QTest::keyClick(form->Memo1, Qt::Key_Left);
        QTest::keyClick(form->Memo1, Qt::Key_Backspace);  // the CR
        QCOMPARE(log(), QByteArray("Memo1\r\nabc\r\nab\r\na\nb\r\n"));
    }

    void clear_data()
    {
        QTest::addColumn<QList<QByteArray>>("before");
        QTest::addColumn<int>("clicks");

        QTest::newRow("at-start") << QList<QByteArray>{} << 1;
        QTest::newRow("after-appends") << QList<QByteArray>{"a", "b\r\nc"} << 1;
        QTest::newRow("already-empty") << QList<QByteArray>{"a"} << 2;
    }

    void clear()
    {
        QFETCH(QList<QByteArray>, before);
        QFETCH(int, clicks);
        for (const QByteArray& line : before)
            append(line);
        for (int i = 0; i < clicks; ++i)
            form->ButtonClear->click();
        QCOMPARE(log(), QByteArray());
        append("first");
        QCOMPARE(log(), QByteArray("first\r\n"));
    }

    // What the user typed is part of the log like any appended line; text
    // typed at the end without Enter is joined by the next line.
    void userEdits_data()
    {
        QTest::addColumn<QList<QKeyCombination>>("keys");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QByteArray>("log");

        const QKeyCombination end(Qt::ControlModifier, Qt::Key_End), home(Qt::ControlModifier, Qt::Key_Home);
        QTest::newRow("typed-at-end") << QList{end} << "abc" << QByteArray("Memo1\r\nabcL\r\n");
        QTest::newRow("typed-at-start") << QList{home} << "x" << QByteArray("xMemo1\r\nL\r\n");
        QTest::newRow("first-line-deleted")
            << QList{home, QKeyCombination(Qt::ShiftModifier, Qt::Key_End), QKeyCombination(Qt::Key_Delete)}
            << "" << QByteArray("\r\nL\r\n");
        QTest::newRow("line-end-deleted") << QList{end, QKeyCombination(Qt::Key_Backspace)}
                                          << "" << QByteArray("Memo1L\r\n");
        QTest::newRow("chinese-typed") << QList{end} << QString::fromUtf8("张三") << QByteArray("Memo1\r\n\xD5\xC5\xC8\xFDL\r\n");
    }

    void userEdits()
    {
        QFETCH(QList<QKeyCombination>, keys);
        QFETCH(QString, typed);
        QFETCH(QByteArray, log);
        for (QKeyCombination key : keys)
            QTest::keyClick(form->Memo1, key.key(), key.keyboardModifiers());
        type(typed);
        append("L");
        QCOMPARE(this->log(), log);
    }

    void enterBreaksTheLine()
    {
        QTest::keyClick(form->Memo1, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(form->Memo1, QStringLiteral("abc"));
        QTest::keyClick(form->Memo1, Qt::Key_Return);
        append("L");
        QCOMPARE(log(), QByteArray("Memo1\r\nabc\r\nL\r\n"));
    }

    // An append replaces the text as far as undo knows: Ctrl+Z neither takes
    // a library line away nor brings back what the user typed before it.
    void undoKeepsAppendedLines()
    {
        QTest::keyClick(form->Memo1, Qt::Key_End, Qt::ControlModifier);
        QTest::keyClicks(form->Memo1, QStringLiteral("abc"));
        append("L");
        QTest::keyClick(form->Memo1, Qt::Key_Z, Qt::ControlModifier);
        QCOMPARE(log(), QByteArray("Memo1\r\nabcL\r\n"));
        QVERIFY(!form->Memo1->document()->isUndoAvailable());
    }

    void tabMovesTheFocus()
    {
        form->activateWindow();
        form->Memo1->setFocus();
        QTRY_VERIFY(form->Memo1->hasFocus());
        QTest::keyClick(form->Memo1, Qt::Key_Tab);
        QCOMPARE(log(), QByteArray("Memo1\r\n"));
        QTRY_VERIFY(!form->Memo1->hasFocus());
    }

    // The append does not move the user's caret off what it was on.
    void caretStaysWhereTheUserPutIt()
    {
        QTextCursor caret = form->Memo1->textCursor();
        caret.setPosition(2);
        form->Memo1->setTextCursor(caret);
        append("L");
        QCOMPARE(form->Memo1->textCursor().position(), 2);
    }
};

QTEST_MAIN(TestOperationLog)
#include "tst_operationlog.moc"
