// Our stand-in controller library, through its three entries. Run with
// QMTAV_HEARTBEAT_SECONDS=0.2 (ctest sets it): a heartbeat after 0.2 s
// without a report.
#include "cp936text.h"
#include "heartbeat.h"
#include "qmtav.h"

#include <QRegularExpression>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the callbacks of a test saw, filled from the library's thread.
struct Pushes {
    // Guards the three vectors. add() appends to them together, so the same index in each belongs
    // to the same push.
    std::mutex mutex;
    std::vector<std::string> texts;
    std::vector<std::thread::id> threads;
    std::vector<std::chrono::steady_clock::time_point> times;
    // Atomic because a test reads it without the mutex. toFirst raises it on entry and lowers it
    // on exit, so 0 means no call is inside toFirst.
    std::atomic<int> inside{0};

    void add(const char* text)
    {
        std::lock_guard lock(mutex);
        texts.emplace_back(text);
        threads.push_back(std::this_thread::get_id());
        times.push_back(std::chrono::steady_clock::now());
    }
    // Takes the mutex itself, and std::mutex is not recursive: a test that already holds the lock
    // must read texts directly.
    int count()
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(texts.size());
    }
};

// Global because the callback is a plain function pointer with no context argument, so whatever
// one test collects stays here until cleanup() empties it.
Pushes first, second;

int32_t toFirst(int32_t, const char* text)
{
    ++first.inside;
    first.add(text);
    --first.inside;
    return 0;
}

int32_t toSecond(int32_t, const char* text)
{
    second.add(text);
    return 0;
}

QString fromGbk(const std::string& bytes)
{
    // GBK has no U+FFFD of its own: it stands for bytes that are not GBK.
    const QString text = fromCp936(bytes);
    return text.contains(QChar::ReplacementCharacter) ? QStringLiteral("<not GBK>") : text;
}

// One call, its answer copied and handed back.
QString ask(int32_t code, const char* text)
{
    char* answer = call(code, text);
    // A null answer becomes readable text, since building a std::string from null is undefined.
    // freeBuffer(nullptr) returns 0, so "<null>" reaches the caller's comparison.
    const std::string copy = answer ? answer : "<null>";
    const int32_t freed = freeBuffer(answer);
    // A failed free replaces the answer, so every comparison made through ask() also checks that
    // the answer could be freed.
    return freed == 0 ? fromGbk(copy) : QStringLiteral("<freeBuffer failed>");
}

// What the service says of its state (command 2): how many of its reports
// wait for a callback, or -1 when it does not run.
int heldReports()
{
    // Anchored at the end so that the number taken is the held count and not the interval before
    // it. The answer of a stopped service has no such ending, which gives -1.
    static const QRegularExpression held(QString::fromUtf8("(\\d+) 条上报等待回调$"));
    const QRegularExpressionMatch match = held.match(ask(2, ""));
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

// The blank that ends the prefix matters: it matches the numbered heartbeats such as "心跳 1" but
// not the state answer, which goes on with "心跳间隔".
bool isHeartbeat(const std::string& text)
{
    return fromGbk(text).startsWith(QString::fromUtf8("控制器服务：运行中，心跳 "));
}

// Builds the valid sample record with one field replaced. Fields count from 1, as in the library's
// messages: record(4, "x") overwrites index 3, the card number, and record(0, {}) leaves the
// sample as it is.
QByteArray record(int field, const QByteArray& value)
{
    // The name is written as GBK bytes (张三), so it does not depend on the encoding of this source
    // file.
    QList<QByteArray> fields{"65535", "192.168.0.111", "\xD5\xC5\xC8\xFD", "1234567890", "2000-01-01 00:00:00",
                             "2030-01-01 23:59:59", "255", "65535", "0", "0"};
    if (field > 0)
        fields[field - 1] = value;
    return fields.join('|');
}

}  // namespace

// Qt Test runs the slots one after another, a _data slot feeding rows to its namesake. The
// library's service and callback are shared by the whole process, so each test relies on cleanup()
// to leave the service stopped and no callback set.
class TestQmtav : public QObject {
    Q_OBJECT

private slots:
    // Runs after every test and every data row. The callback is taken back and the service stopped
    // before the vectors are cleared, so no late push lands in the next test's record. Stopping a
    // service that is not running only yields an answer, which is ignored here.
    void cleanup()
    {
        setCallback(nullptr);
        ask(1, "");
        for (Pushes* p : {&first, &second}) {
            std::lock_guard lock(p->mutex);
            p->texts.clear();
            p->threads.clear();
            p->times.clear();
        }
    }

    // Each row starts with the service stopped and first sends the calls in codes. "restart" sends
    // 0 and 1, then expects 0 to answer "started" and not "already running".
    void answers_data()
    {
        QTest::addColumn<QList<int>>("codes");  // calls made first, answers not checked
        QTest::addColumn<int>("code");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("answer");

        QTest::newRow("start") << QList<int>{} << 0 << QByteArray() << QString::fromUtf8("控制器服务已启动");
        QTest::newRow("start-again") << QList<int>{0} << 0 << QByteArray() << QString::fromUtf8("控制器服务已在运行");
        QTest::newRow("stop") << QList<int>{0} << 1 << QByteArray() << QString::fromUtf8("控制器服务已停止");
        QTest::newRow("stop-not-running") << QList<int>{} << 1 << QByteArray() << QString::fromUtf8("控制器服务未运行");
        QTest::newRow("stop-twice") << QList<int>{0, 1} << 1 << QByteArray() << QString::fromUtf8("控制器服务未运行");
        QTest::newRow("restart") << QList<int>{0, 1} << 0 << QByteArray() << QString::fromUtf8("控制器服务已启动");
        QTest::newRow("state-not-running") << QList<int>{} << 2 << QByteArray() << QString::fromUtf8("控制器服务未运行");
        QTest::newRow("state-after-stop") << QList<int>{0, 1} << 2 << QByteArray() << QString::fromUtf8("控制器服务未运行");
        QTest::newRow("unknown-3") << QList<int>{} << 3 << QByteArray() << QString::fromUtf8("未知命令：3");
        QTest::newRow("unknown-negative") << QList<int>{} << -7 << QByteArray() << QString::fromUtf8("未知命令：-7");
        // Carries a complete valid record, to show that the code alone decides and that a good
        // text does not turn 12 into a permission command.
        QTest::newRow("unknown-12") << QList<int>{} << 12 << record(0, {}) << QString::fromUtf8("未知命令：12");
    }

    void answers()
    {
        QFETCH(QList<int>, codes);
        QFETCH(int, code);
        QFETCH(QByteArray, text);
        QFETCH(QString, answer);
        for (int c : codes)
            ask(c, "");
        QCOMPARE(ask(code, text.constData()), answer);
    }

    void permissionRecord_data()
    {
        QTest::addColumn<QByteArray>("record");
        QTest::addColumn<QString>("answer");

        // Builds the expected refusal: bad(1, "用户编号", "应为 1 到 5 位数字", "6553a") gives 添加权限失败：第 1
        // 个字段（用户编号）应为 1 到 5 位数字：“6553a”. The three texts go in with a single arg() call, so a
        // percent sign in one would not be taken for a placeholder.
        const auto bad = [](int field, const char* name, const char* why, const char* value) {
            return QString::fromUtf8("添加权限失败：第 %1 个字段（%2）%3：“%4”")
                .arg(field)
                .arg(QString::fromUtf8(name), QString::fromUtf8(why), QString::fromUtf8(value));
        };
        const char* const dateTime = "应为有效的日期时间，形如 2000-01-01 00:00:00";

        QTest::newRow("sample") << record(0, {})
                                << QString::fromUtf8("添加权限成功：控制器 192.168.0.111，卡号 1234567890，姓名 张三，"
                                                     "有效期 2000-01-01 00:00:00 至 2030-01-01 23:59:59");
        // Written out by hand because record() can only produce ten fields.
        QTest::newRow("nine-fields") << QByteArray("65535|1.2.3.4|a|1|2000-01-01 00:00:00|2030-01-01 23:59:59|1|1|0")
                                     << QString::fromUtf8("添加权限失败：应有 10 个字段，收到 9 个");
        QTest::newRow("eleven-fields") << record(0, {}) + "|0" << QString::fromUtf8("添加权限失败：应有 10 个字段，收到 11 个");
        // An empty text still counts as one empty field, hence 1 received and not 0.
        QTest::newRow("empty-record") << QByteArray("") << QString::fromUtf8("添加权限失败：应有 10 个字段，收到 1 个");
        QTest::newRow("user-not-digits") << record(1, "6553a") << bad(1, "用户编号", "应为 1 到 5 位数字", "6553a");
        QTest::newRow("user-too-long") << record(1, "655350") << bad(1, "用户编号", "应为 1 到 5 位数字", "655350");
        QTest::newRow("address-empty") << record(2, "") << bad(2, "控制器地址", "不是有效的 IPv4 地址", "");
        // Blanks are not trimmed before the check, and the message quotes the value with its
        // blank.
        QTest::newRow("address-blank-padded")
            << record(2, " 192.168.0.111") << bad(2, "控制器地址", "不是有效的 IPv4 地址", " 192.168.0.111");
        QTest::newRow("address-octet-256") << record(2, "1.2.3.256") << bad(2, "控制器地址", "不是有效的 IPv4 地址", "1.2.3.256");
        QTest::newRow("address-five-parts") << record(2, "1.2.3.4.5") << bad(2, "控制器地址", "不是有效的 IPv4 地址", "1.2.3.4.5");
        QTest::newRow("name-empty") << record(3, "") << bad(3, "姓名", "不能为空", "");
        QTest::newRow("card-eleven-digits") << record(4, "12345678901") << bad(4, "卡号", "应为 1 到 10 位数字", "12345678901");
        QTest::newRow("start-no-seconds") << record(5, "2000-01-01 00:00") << bad(5, "起始时间", dateTime, "2000-01-01 00:00");
        QTest::newRow("start-month-13") << record(5, "2000-13-01 00:00:00") << bad(5, "起始时间", dateTime, "2000-13-01 00:00:00");
        QTest::newRow("start-feb-30") << record(5, "2000-02-30 00:00:00") << bad(5, "起始时间", dateTime, "2000-02-30 00:00:00");
        QTest::newRow("end-hour-24") << record(6, "2030-01-01 24:00:00") << bad(6, "截止时间", dateTime, "2030-01-01 24:00:00");
        // 2100 divides by 100 but not by 400, so it has no 29 February. The last row, with 2024,
        // is the accepted counterpart.
        QTest::newRow("end-feb-29-not-leap")
            << record(6, "2100-02-29 00:00:00") << bad(6, "截止时间", dateTime, "2100-02-29 00:00:00");
        // One second before the sample's start time. With the next row it fixes the rule that the
        // end must be strictly later: an equal time is refused too.
        QTest::newRow("end-before-start")
            << record(6, "1999-12-31 23:59:59") << bad(6, "截止时间", "应晚于起始时间", "1999-12-31 23:59:59");
        QTest::newRow("end-equals-start")
            << record(6, "2000-01-01 00:00:00") << bad(6, "截止时间", "应晚于起始时间", "2000-01-01 00:00:00");
        QTest::newRow("door-empty") << record(7, "") << bad(7, "门号", "应为 1 到 3 位数字", "");
        QTest::newRow("period-negative") << record(8, "-1") << bad(8, "时段", "应为 1 到 5 位数字", "-1");
        QTest::newRow("kind-two-digits") << record(9, "00") << bad(9, "权限类型", "应为 1 到 1 位数字", "00");
        QTest::newRow("flag-blank") << record(10, " ") << bad(10, "标志", "应为 1 到 1 位数字", " ");
        QTest::newRow("leap-day-accepted")
            << record(6, "2024-02-29 12:00:00")
            << QString::fromUtf8("添加权限成功：控制器 192.168.0.111，卡号 1234567890，姓名 张三，"
                                 "有效期 2000-01-01 00:00:00 至 2024-02-29 12:00:00");
    }

    // No row starts the service, so this also shows that a record is checked and answered without
    // it.
    void permissionRecord()
    {
        QFETCH(QByteArray, record);
        QFETCH(QString, answer);
        QCOMPARE(ask(11, record.constData()), answer);
    }

    void nullTextIsTheEmptyText()
    {
        QCOMPARE(ask(11, nullptr), QString::fromUtf8("添加权限失败：应有 10 个字段，收到 1 个"));
        QCOMPARE(ask(0, nullptr), QString::fromUtf8("控制器服务已启动"));
    }

    // An answer can be freed once; a second free, or an address that call() never returned, gives
    // -1. No other call may come between the two frees, since a new answer could receive the same
    // address.
    void freeBufferTakesEachAnswerOnce()
    {
        QCOMPARE(freeBuffer(nullptr), 0);
        char* answer = call(2, "");
        QVERIFY(answer);
        QCOMPARE(freeBuffer(answer), 0);
        QCOMPARE(freeBuffer(answer), -1);
        char own[] = "not an answer";
        QCOMPARE(freeBuffer(own), -1);
    }

    // The setting of the heartbeat interval, and what the service says of it.
    void heartbeatSetting_data()
    {
        QTest::addColumn<QByteArray>("setting");  // null: not set
        QTest::addColumn<int>("milliseconds");

        QTest::newRow("not-set") << QByteArray() << 60000;
        QTest::newRow("seconds") << QByteArray("2") << 2000;
        QTest::newRow("fraction") << QByteArray("0.25") << 250;
        QTest::newRow("exponent") << QByteArray("1e-1") << 100;
        // This row and the next are the limits themselves, and both are accepted. Just outside
        // them, 0.009 and 86401 fall back to the default of 60000 ms and are not clamped to the
        // nearer limit.
        QTest::newRow("shortest") << QByteArray("0.01") << 10;
        QTest::newRow("longest") << QByteArray("86400") << 86400000;
        QTest::newRow("too-short") << QByteArray("0.009") << 60000;
        QTest::newRow("zero") << QByteArray("0") << 60000;
        QTest::newRow("negative") << QByteArray("-5") << 60000;
        QTest::newRow("too-long") << QByteArray("86401") << 60000;
        QTest::newRow("empty") << QByteArray("") << 60000;
        QTest::newRow("word") << QByteArray("fast") << 60000;
        QTest::newRow("unit-after") << QByteArray("5s") << 60000;
        QTest::newRow("blank-before") << QByteArray(" 5") << 60000;
        QTest::newRow("comma") << QByteArray("0,5") << 60000;
        // NaN compares false with both limits, so a test for "below or above" alone would let it
        // through.
        QTest::newRow("nan") << QByteArray("nan") << 60000;
        QTest::newRow("infinity") << QByteArray("inf") << 60000;
    }

    void heartbeatSetting()
    {
        QFETCH(QByteArray, setting);
        QFETCH(int, milliseconds);
        // The null test is needed because constData() of a null QByteArray points to an empty
        // string; without it "not-set" would merely repeat the "empty" row.
        QCOMPARE(HeartbeatInterval(setting.isNull() ? nullptr : setting.constData()).count(), milliseconds);
    }

    void stateNamesTheHeartbeatAndTheHeldReports()
    {
        QCOMPARE(SecondsText(std::chrono::seconds(60)), std::string("60"));
        QCOMPARE(SecondsText(std::chrono::milliseconds(250)), std::string("0.25"));
        // Needs seven significant digits: a default %g would round it to 86400.
        QCOMPARE(SecondsText(std::chrono::milliseconds(86400010)), std::string("86400.01"));
        // No callback is set yet, so the first report is held and counted instead of pushed.
        ask(0, "");
        QTRY_COMPARE_WITH_TIMEOUT(heldReports(), 1, 10000);  // the first report
        QVERIFY2(ask(2, "").startsWith(QString::fromUtf8("控制器服务：运行中，心跳间隔 0.2 秒，")),
                 "run with QMTAV_HEARTBEAT_SECONDS=0.2, as ctest does");
        setCallback(toFirst);
        QTRY_COMPARE_WITH_TIMEOUT(first.count(), 1, 10000);
        QCOMPARE(heldReports(), 0);
    }

    // The service reports from a thread of its own, at once and then a
    // heartbeat, and what a command gives it to report comes the same way.
    void serviceReportsThroughTheCallback()
    {
        setCallback(toFirst);
        ask(0, "");
        // Both must be in before the permission is sent: its report would put the heartbeat off
        // and could take index 1, which is checked below.
        QTRY_VERIFY_WITH_TIMEOUT(first.count() >= 2, 10000);
        QCOMPARE(ask(11, record(0, {}).constData()).left(6), QString::fromUtf8("添加权限成功"));
        const QString sent = QString::fromUtf8("控制器服务：已向控制器 192.168.0.111 下发卡号 1234567890 的权限");
        // Locks for one pass only, so that toFirst can add texts between the tries.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            std::lock_guard lock(first.mutex);
            for (const auto& t : first.texts)
                if (fromGbk(t) == sent)
                    return true;
            return false;
        }(), 10000);

        std::lock_guard lock(first.mutex);
        QCOMPARE(fromGbk(first.texts[0]), QString::fromUtf8("控制器服务：开始工作"));
        QCOMPARE(fromGbk(first.texts[1]), QString::fromUtf8("控制器服务：运行中，心跳 1"));
        for (auto id : first.threads)
            QVERIFY(id != std::this_thread::get_id());
    }

    // Besides what changes its state, the service reports only a heartbeat,
    // and that only once it has said nothing for the heartbeat interval: a
    // permission's report puts the next heartbeat off. (A busy machine can
    // only make the gaps longer.)
    void heartbeatOnlyAfterAQuietInterval()
    {
        setCallback(toFirst);
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(first.count() >= 2, 10000);
        const QString sent = QString::fromUtf8("控制器服务：已向控制器 192.168.0.111 下发卡号 1234567890 的权限");
        for (int i = 0; i < 3; ++i)
            QCOMPARE(ask(11, record(0, {}).constData()).left(6), QString::fromUtf8("添加权限成功"));
        const auto isSent = [&](const std::string& t) { return fromGbk(t) == sent; };
        // All three reports, and two heartbeats after the last.
        QTRY_VERIFY_WITH_TIMEOUT([&] {
            std::lock_guard lock(first.mutex);
            // The reverse search stops at the last permission report, so only heartbeats after it
            // are counted. Should none be found, the range would span all texts, but then the
            // count of 3 has already failed.
            return std::count_if(first.texts.begin(), first.texts.end(), isSent) == 3
                && std::count_if(first.texts.rbegin(), std::find_if(first.texts.rbegin(), first.texts.rend(), isSent),
                                 isHeartbeat) >= 2;
        }(), 10000);
        // Stopped before the lock is taken: the texts are then final, and no push is left waiting
        // in add() for the mutex while the service stops.
        ask(1, "");

        std::lock_guard lock(first.mutex);
        // Starts at 1 because each gap is measured from the text before. Only gaps that end in a
        // heartbeat count; permission reports may follow each other at once.
        for (std::size_t i = 1; i < first.texts.size(); ++i) {
            if (!isHeartbeat(first.texts[i]))
                continue;
            const auto gap = first.times[i] - first.times[i - 1];
            QVERIFY2(gap >= std::chrono::milliseconds(200),
                     qPrintable(QString("%1 came %2 ms after %3")
                                    .arg(fromGbk(first.texts[i]))
                                    .arg(std::chrono::duration<double, std::milli>(gap).count())
                                    .arg(fromGbk(first.texts[i - 1]))));
        }
    }

    // What the service reports before any callback is set is held, and
    // reaches the first callback set, in order and from the service's
    // thread; an earlier run's held reports do not.
    void reportsWaitForACallback()
    {
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(heldReports() >= 2, 10000);  // the first report and a heartbeat
        // The second run begins with the first run's reports still undelivered, among them a 开始工作
        // and a heartbeat 1.
        ask(1, "");
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(heldReports() >= 1, 10000);  // this run's first report
        setCallback(toFirst);
        QTRY_VERIFY_WITH_TIMEOUT(first.count() >= 2, 10000);
        std::lock_guard lock(first.mutex);
        QCOMPARE(fromGbk(first.texts[0]), QString::fromUtf8("控制器服务：开始工作"));
        QCOMPARE(fromGbk(first.texts[1]), QString::fromUtf8("控制器服务：运行中，心跳 1"));
        // A report left from the earlier run would show up as a second 开始工作.
        QCOMPARE(std::count(first.texts.begin(), first.texts.end(), first.texts[0]), 1);
        for (auto id : first.threads)
            QVERIFY(id != std::this_thread::get_id());
    }

    // Once setCallback(null) has returned, the callback it replaced is not
    // running and never runs again, while the service goes on reporting.
    void nullCallbackStopsEveryPush()
    {
        setCallback(toFirst);
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(first.count() >= 1, 10000);
        setCallback(nullptr);
        // Catches a call that has entered toFirst but not yet added its text, which the count
        // alone would miss.
        QCOMPARE(first.inside.load(), 0);
        const int seen = first.count();
        // Pushes reaching toSecond prove that the service still reports; otherwise an unchanged
        // count for toFirst could just mean silence.
        setCallback(toSecond);
        QTRY_VERIFY_WITH_TIMEOUT(second.count() >= 2, 10000);
        QCOMPARE(first.count(), seen);
    }

    void noPushAfterStop()
    {
        setCallback(toFirst);
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(first.count() >= 1, 10000);
        ask(1, "");
        const int seen = first.count();
        // Restarting shows the thread's first report again, and nothing of
        // the old one came in between.
        setCallback(toSecond);
        ask(0, "");
        QTRY_VERIFY_WITH_TIMEOUT(second.count() >= 1, 10000);
        QCOMPARE(first.count(), seen);
        std::lock_guard lock(second.mutex);
        QCOMPARE(fromGbk(second.texts[0]), QString::fromUtf8("控制器服务：开始工作"));
    }

    // Calls from many threads at once, with the service running, each get
    // their own answer.
    void callsFromManyThreads()
    {
        setCallback(toFirst);
        ask(0, "");
        std::atomic<int> wrong{0};
        const QByteArray sample = record(0, {});
        const QByteArray rejected = record(4, "x");
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 200; ++i) {
                    // Neighbouring threads ask for opposite outcomes at the same step: at i = 0
                    // thread 0 sends the valid record and thread 1 the rejected one, so a mixed-up
                    // answer shows.
                    const bool good = (i + t) % 2 == 0;
                    char* answer = call(11, good ? sample.constData() : rejected.constData());
                    // Compares raw GBK bytes at the start of the answer. Both prefixes begin with
                    // 添加权限 and differ in the next character, 成 or 失. Errors are counted because a
                    // QCOMPARE here would only return from the lambda.
                    if (!answer || (std::string(answer).rfind(good ? "\xCC\xED\xBC\xD3\xC8\xA8\xCF\xDE\xB3\xC9"
                                                                    : "\xCC\xED\xBC\xD3\xC8\xA8\xCF\xDE\xCA\xA7", 0) != 0))
                        ++wrong;
                    if (freeBuffer(answer) != 0)
                        ++wrong;
                    // Swaps the callback while the service may be pushing and other threads are
                    // calling.
                    setCallback(i % 3 == 0 ? toSecond : toFirst);
                }
            });
        for (auto& t : threads)
            t.join();
        QCOMPARE(wrong.load(), 0);
    }
};

// Runs with a QCoreApplication, so this test needs no display.
QTEST_GUILESS_MAIN(TestQmtav)
#include "tst_qmtav.moc"
