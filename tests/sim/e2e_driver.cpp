// Drives the real window at its start texts (192.168.0.111:65534) against
// controller-sim. It sends to that address, so it is only ever started by
// e2e.sh inside a network namespace of its own, and it refuses to run
// anywhere else.

#include "application.h"
#include "boxwatcher.h"
#include "formchild.h"
#include "tform1.h"

#include <QApplication>
#include <QDateTime>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

namespace {

// True when this process runs in the network namespace that e2e.sh named in
// E2E_NETNS, not in the one the script started in (E2E_OUTER_NETNS, an inode
// number), and that namespace has no default route. why says what is wrong.
bool InTestNetworkNamespace(QString& why)
{
    const QByteArray name = qgetenv("E2E_NETNS");
    bool outerKnown = false;
    const qulonglong outer = qgetenv("E2E_OUTER_NETNS").toULongLong(&outerKnown);
    struct stat mine{}, named{};
    if (name.isEmpty() || name.contains('/') || !outerKnown) {
        why = "E2E_NETNS and E2E_OUTER_NETNS are not set";
        return false;
    }
    if (stat("/proc/self/ns/net", &mine) != 0 || stat("/run/netns/" + name, &named) != 0) {
        why = "cannot find the network namespace " + QString::fromLatin1(name);
        return false;
    }
    if (mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
        why = "not inside the network namespace " + QString::fromLatin1(name);
        return false;
    }
    if (mine.st_ino == outer) {
        why = "running in the network namespace the test started in";
        return false;
    }
    QFile routes("/proc/net/route");
    if (!routes.open(QIODevice::ReadOnly)) {
        why = "cannot read the route table";
        return false;
    }
    routes.readLine();  // column names
    while (!routes.atEnd()) {
        const QList<QByteArray> fields = routes.readLine().simplified().split(' ');
        if (fields.size() > 1 && fields[1] == "00000000") {
            why = "the namespace has a default route via " + QString::fromLatin1(fields[0]);
            return false;
        }
    }
    return true;
}


}  // namespace

class EndToEnd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QString why;
        QVERIFY2(InTestNetworkNamespace(why), qPrintable("refusing to send: " + why));
        InitApplication();
    }

    void defaultsReachTheControllerAndItsReportComesBack()
    {
        TForm1 form;
        form.show();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        auto* ip = child<QLineEdit>(form, "ip");
        auto* port = child<QLineEdit>(form, "port");
        auto* msg = child<QLineEdit>(form, "msg");
        auto* received = child<QLineEdit>(form, "ReceivedMsg");
        auto* openDoor = child<QPushButton>(form, "ButtonOpenDoor");
        auto* listen = child<QPushButton>(form, "StartListen");
        QCOMPARE(ip->text(), QString("192.168.0.111"));
        QCOMPARE(port->text(), QString("65534"));

        // One Enter at start: the focus is on the door-open button.
        QCOMPARE(QApplication::focusWidget(), openDoor);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(msg->text(), QString("36"));
        qInfo("msg after Enter: %s", qPrintable(msg->text()));
        QCOMPARE(received->text(), QString());

        BoxWatcher box;
        QTest::mouseClick(listen, Qt::LeftButton);
        QVERIFY2(box.seen == 0, qPrintable("listening failed: " + box.text));

        msg->clear();
        QTest::mouseClick(openDoor, Qt::LeftButton);
        QCOMPARE(msg->text(), QString("36"));

        const QRegularExpression report(QString::fromUtf8("^门已打开，时间：(.{19})$"));
        QTRY_VERIFY_WITH_TIMEOUT(report.match(received->text()).hasMatch(), 10000);
        qInfo("ReceivedMsg: %s", qPrintable(received->text()));
        const QDateTime when = QDateTime::fromString(report.match(received->text()).captured(1),
                                                     "yyyy-MM-dd HH:mm:ss");
        QVERIFY(std::abs(when.secsTo(QDateTime::currentDateTime())) < 60);
    }
};

QTEST_MAIN(EndToEnd)
#include "e2e_driver.moc"
