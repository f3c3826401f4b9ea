/*
 * Runs the real TForm1 window against a socket on the loopback address and checks its look, its
 * keyboard use and its sending. Tests of sending find the controls by object name, set ip and port
 * and trigger ButtonOpenDoor. They read the outcome in two places: msg, which shows 36 after a
 * send that arrived and -1 after one that failed, and the bytes that LoopbackSocket took. Tests
 * that depend on focus or scroll bars show the window first and wait for it.
 */
#include "application.h"
#include "boxwatcher.h"
#include "formchild.h"
#include "doorframe.h"
#include "loopback.h"
#include "tform1.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>

class TestTForm1 : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitApplication(); }

    void windowStartState()
    {
        TForm1 form;
        form.show();
        // Until the window is active QApplication::focusWidget() may be null, and the focus check
        // below would fail.
        QVERIFY(QTest::qWaitForWindowActive(&form));
        QCOMPARE(form.windowTitle(), QString("Form1"));
        QCOMPARE(form.frameGeometry(), QRect(288, 299, 587, 616));
        QCOMPARE(Form1, &form);
        QCOMPARE(child<QLineEdit>(form, "ip")->text(), QString("192.168.0.111"));
        QCOMPARE(child<QLineEdit>(form, "port")->text(), QString("65534"));
        QCOMPARE(child<QLineEdit>(form, "msg")->text(), QString());
        QCOMPARE(child<QLineEdit>(form, "ReceivedMsg")->text(), QString());
        // LogText ends its lines with CR LF, while the control's own toPlainText, checked in the
        // geometry table below, has a bare LF.
        QCOMPARE(form.LogText(), std::string("Memo1\r\n"));
        QCOMPARE(QApplication::focusWidget(), child<QPushButton>(form, "ButtonOpenDoor"));
        QVERIFY(!form.horizontalScrollBar()->isVisible());
        QVERIFY(!form.verticalScrollBar()->isVisible());
    }

    // The layout was drawn for a 13-pixel text height; the window's font
    // must give it, or captions no longer fit their controls.
    void fontGivesTheDesignedTextHeight()
    {
        TForm1 form;
        QCOMPARE(QFontInfo(form.font()).family(), QString("WenQuanYi Micro Hei"));
        QCOMPARE(QFontMetrics(form.font()).height(), 13);
        for (auto* label : form.findChildren<QLabel*>())
            QVERIFY2(QFontMetrics(label->font()).horizontalAdvance(label->text()) <= label->width(),
                     qPrintable(label->objectName()));
    }

    // Fonts differ between systems: one that gives another text height than
    // the designed 13 pixels moves and sizes every control in proportion.
    void layoutFollowsTheTextHeight_data()
    {
        QTest::addColumn<int>("textHeight");
        QTest::addColumn<double>("screen");
        QTest::addColumn<double>("scale");
        QTest::newRow("designed") << 13 << 1.0 << 1.0;
        QTest::newRow("taller-font") << 15 << 1.0 << 15 / 13.0;
        QTest::newRow("shorter-font") << 12 << 1.0 << 12 / 13.0;
        // At 1.5 the designed 13 pixels become 19.5, which a whole-pixel height shows as 20. That
        // still counts as the designed font, so the scale is exactly 1.5 and not 20 / 13 = 1.54.
        QTest::newRow("denser-screen-designed-font") << 20 << 1.5 << 1.5;
        // 22 is more than rounding 19.5 explains, so the scale follows the font: 22 / 13 = 1.69.
        QTest::newRow("denser-screen-taller-font") << 22 << 1.5 << 22 / 13.0;
    }
    void layoutFollowsTheTextHeight()
    {
        QFETCH(int, textHeight);
        QFETCH(double, screen);
        QFETCH(double, scale);
        // QCOMPARE compares doubles with a small relative tolerance, so the quotients need not
        // match to the last bit.
        QCOMPARE(LayoutScale(textHeight, screen), scale);
    }

    void iconIsThirtyTwoPixelsSquare()
    {
        TForm1 form;
        QVERIFY(!QApplication::windowIcon().isNull());
        // value(0) gives an invalid QSize when the icon has no sizes, so an empty list fails the
        // comparison instead of reading past its end.
        QCOMPARE(QApplication::windowIcon().availableSizes().value(0), QSize(32, 32));
        QCOMPARE(form.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    }

    void controlsStandWhereTheLayoutPutsThem_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("parent");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        const auto row = [](const char* name, const char* parent, QRect r, const char* caption) {
            QTest::newRow(name) << QString(name) << QString(parent) << r << QString::fromUtf8(caption);
        };
        // Each rectangle is relative to the parent in its row. Label1 at (38, 40) in GroupBox1 at
        // (40, 8) thus stands at (78, 48) in content, level with ip at y 48, though ip is a child
        // of content and only lies over the box.
        row("GroupBox1", "content", {40, 8, 489, 273}, "远程开门");
        row("Label1", "GroupBox1", {38, 40, 70, 13}, "目标IP地址：");
        row("Label2", "GroupBox1", {36, 72, 72, 13}, "目标端口号：");
        row("Label3", "GroupBox1", {36, 104, 72, 13}, "发送字符数：");
        row("Label4", "GroupBox1", {24, 232, 84, 13}, "接收到的数据：");
        row("StartListen", "GroupBox1", {128, 160, 137, 57}, "开始监听上报");
        row("ButtonOpenDoor", "content", {296, 48, 105, 65}, "发送开门指令");
        row("ip", "content", {168, 48, 121, 21}, "192.168.0.111");
        row("port", "content", {168, 80, 121, 21}, "65534");
        row("msg", "content", {168, 112, 121, 21}, "");
        row("ReceivedMsg", "content", {168, 232, 281, 21}, "");
        row("StartService", "content", {40, 304, 113, 57}, "启动代理");
        row("StopService", "content", {160, 304, 113, 57}, "停止代理");
        row("Memo1", "content", {40, 368, 489, 193}, "Memo1\n");
        row("ButtonClear", "content", {408, 304, 121, 57}, "清除日志");
        row("ButtonAddRight", "content", {280, 304, 113, 57}, "添加权限");
    }
    void controlsStandWhereTheLayoutPutsThem()
    {
        QFETCH(QString, name);
        QFETCH(QString, parent);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        TForm1 form;
        auto* w = form.findChild<QWidget*>(name);
        QVERIFY(w);
        QCOMPARE(w->parentWidget()->objectName(), parent);
        QCOMPARE(w->geometry(), geometry);
        QString text;
        // None of these classes derives from another, so at most one cast succeeds. A control of
        // some other kind leaves text empty and fails unless its caption is empty too.
        if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        if (auto* b = qobject_cast<QPushButton*>(w)) text = b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) text = e->text();
        if (auto* g = qobject_cast<QGroupBox*>(w)) text = g->title();
        if (auto* m = qobject_cast<QPlainTextEdit*>(w)) text = m->toPlainText();
        QCOMPARE(text, caption);
        if (qobject_cast<QLabel*>(w) || qobject_cast<QGroupBox*>(w))
            QCOMPARE(w->focusPolicy(), Qt::NoFocus);
    }

    void tabVisitsTheControlsInOrder()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        // ButtonOpenDoor stands at both ends: eleven Tab presses visit the other ten controls and
        // come back round. Memo1 must therefore pass Tab on and not insert it.
        const QStringList order = {"ButtonOpenDoor", "ip", "port", "msg", "StartListen", "ReceivedMsg",
                                   "StartService", "StopService", "Memo1", "ButtonClear",
                                   "ButtonAddRight", "ButtonOpenDoor"};
        QStringList visited = {QApplication::focusWidget()->objectName()};
        for (int i = 1; i < order.size(); ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            visited << QApplication::focusWidget()->objectName();
        }
        QCOMPARE(visited, order);
    }

    void enterOnTheStartFocusSends()
    {
        LoopbackSocket r;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        child<QLineEdit>(form, "ip")->setText("127.0.0.1");
        child<QLineEdit>(form, "port")->setText(r.portText());
        QCOMPARE(QApplication::focusWidget()->objectName(), QString("ButtonOpenDoor"));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(child<QLineEdit>(form, "msg")->text(), QString("36"));
        QCOMPARE(r.take(), frameBytes());
    }

    void enterInAnEditClicksNothing()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* ip = child<QLineEdit>(form, "ip");
        ip->setText("127.0.0.1");
        ip->setFocus();
        QTest::keyClick(ip, Qt::Key_Return);
        // msg starts empty and a click on ButtonOpenDoor writes a number there, so empty text
        // shows that Return did not trigger it.
        QCOMPARE(child<QLineEdit>(form, "msg")->text(), QString());
    }

    void clicksOnLoopback()
    {
        LoopbackSocket r;
        TForm1 form;
        auto* ip = child<QLineEdit>(form, "ip");
        auto* port = child<QLineEdit>(form, "port");
        auto* msg = child<QLineEdit>(form, "msg");
        auto* button = child<QPushButton>(form, "ButtonOpenDoor");
        ip->setText("127.0.0.1");
        port->setText(r.portText());

        int first = 0, second = 0;
        button->click();
        QCOMPARE(msg->text(), QString("36"));
        QCOMPARE(r.take(&first), frameBytes());
        button->click();
        QCOMPARE(r.take(&second), frameBytes());
        QCOMPARE(second, first);

        ip->setText(" 127.0.0.1");  // changed, and now a name that resolves to nothing
        msg->clear();
        button->click();
        QCOMPARE(msg->text(), QString("-1"));
        msg->clear();
        button->click();
        QCOMPARE(msg->text(), QString("-1"));

        // A failed address must not stick: putting the old text back makes sending work again.
        ip->setText("127.0.0.1");
        button->click();
        QCOMPARE(msg->text(), QString("36"));
        QCOMPARE(r.take(), frameBytes());
    }

    // A result or report equal to what a control shows leaves the user's
    // selection in it alone.
    void equalTextKeepsTheSelection()
    {
        LoopbackSocket r;
        TForm1 form;
        auto* msg = child<QLineEdit>(form, "msg");
        auto* received = child<QLineEdit>(form, "ReceivedMsg");
        child<QLineEdit>(form, "ip")->setText("127.0.0.1");
        child<QLineEdit>(form, "port")->setText(r.portText());

        auto* button = child<QPushButton>(form, "ButtonOpenDoor");
        button->click();
        QCOMPARE(msg->text(), QString("36"));
        // Selects the 6 of 36. The next click gives 36 again, and setting the text anew would drop
        // the selection.
        msg->setSelection(1, 1);
        button->click();
        // One take for each of the two clicks: the second send must have happened even though msg
        // did not change.
        QCOMPARE(r.take(), frameBytes());
        QCOMPARE(r.take(), frameBytes());
        QCOMPARE(msg->selectedText(), QString("6"));

        // Calls the receive handler directly, without a socket. bytes lives until the handler
        // returns, and the pointer handed over is valid no longer than that.
        const auto report = [&](const char* text) {
            const std::string bytes(text);
            form.OnUdpReceived(nullptr, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()},
                               nullptr);
        };
        report("door open");
        received->setSelection(5, 4);
        report("door open");
        QCOMPARE(received->selectedText(), QString("open"));
        report("door shut");
        QCOMPARE(received->text(), QString("door shut"));
        QVERIFY(!received->hasSelectedText());
    }

    void badPortShowsTheBoxAndLeavesMsg()
    {
        LoopbackSocket r;
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* port = child<QLineEdit>(form, "port");
        auto* msg = child<QLineEdit>(form, "msg");
        auto* button = child<QPushButton>(form, "ButtonOpenDoor");
        child<QLineEdit>(form, "ip")->setText("127.0.0.1");
        port->setText("abc");
        msg->setText("before");
        {
            // The watcher must exist before the click: the box has already been counted by the
            // time click() returns, as the check right after it shows.
            BoxWatcher box;
            button->click();
            QCOMPARE(box.seen, 1);
            QCOMPARE(box.title, QString::fromUtf8("综合门禁控制器qm-tav-r8范例-QUORBA"));
            QCOMPARE(box.text, QString("'abc' is not a valid integer value."));
        }
        QCOMPARE(msg->text(), QString("before"));
        // Focus comes back through window events after the box, so this waits instead of comparing
        // once.
        QTRY_COMPARE(QApplication::focusWidget(), button);

        button->click();  // same texts: the unconnected socket is kept
        // msg changing from "before" to -1 shows that this click got as far as sending.
        QCOMPARE(msg->text(), QString("-1"));

        port->setText(r.portText());
        button->click();
        QCOMPARE(msg->text(), QString("36"));
        QCOMPARE(r.take(), frameBytes());
    }

    void smallWindowScrollsAndMovesNothing()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        auto* memo = child<QPlainTextEdit>(form, "Memo1");
        // Less than the controls need: Memo1 alone reaches 40 + 489 = 529 across and 368 + 193 =
        // 561 down.
        form.resize(300, 300);
        QTRY_VERIFY(form.verticalScrollBar()->isVisible());
        QVERIFY(form.horizontalScrollBar()->isVisible());
        QCOMPARE(memo->geometry(), QRect(40, 368, 489, 193));
        form.showMaximized();
        QTRY_VERIFY(!form.verticalScrollBar()->isVisible());
        QCOMPARE(memo->geometry(), QRect(40, 368, 489, 193));
        // geometry gives only the place inside content, mapTo the place in the window: content
        // must keep to the top left corner and not be centred in the larger window.
        QCOMPARE(memo->mapTo(&form, QPoint(0, 0)), QPoint(40, 368));
    }
};

QTEST_MAIN(TestTForm1)
#include "tst_tform1.moc"
