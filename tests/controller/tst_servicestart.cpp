// The window against our stand-in library: the window starts the service
// before it registers its callback, and the service's first report must
// still reach the log every time.
#include "tform1.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

class TestServiceStart : public QObject {
    Q_OBJECT
private slots:
    void everyStartLogsTheFirstReport()
    {
        TForm1 form;
        const QString started = QString::fromUtf8("控制器服务：开始工作");
        for (int start = 1; start <= 20; ++start) {
            form.StartService->click();
            QTRY_COMPARE_WITH_TIMEOUT(form.Memo1->toPlainText().count(started), start, 3000);
            form.StopService->click();
        }
        const QStringList lines = form.Memo1->toPlainText().split('\n');
        QCOMPARE(lines.value(1), QString::fromUtf8("控制器服务已启动"));
        QCOMPARE(lines.value(2), started);
    }
};

QTEST_MAIN(TestServiceStart)
#include "tst_servicestart.moc"
