// qm-tav-r8 bridge against a real mosquitto broker that each test starts on
// 127.0.0.1 at a port of its own, with datagrams sent on loopback: the
// reports arrive as JSON in order, nothing is lost when the broker or the
// bridge goes away, the status topic, the door-open command, credentials and
// TLS. Skipped where mosquitto is not installed.

#include "cp936.h"
#include "fixtures.h"
#include "frame.h"
#include "journal.h"
#include "journallock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace fixtures;
using nlohmann::json;

namespace {

const std::string Topic = "test/bridge";

#define NEED_BROKER()                                                                 \
    do {                                                                              \
        if (mosquittoProgram().empty())                                               \
            GTEST_SKIP() << "mosquitto is not installed (Debian package mosquitto)";  \
    } while (0)

// The bridge program with the test's settings and any more given.
struct BridgeProgram {
    BridgeProgram(const ScratchDir& dir, const std::string& brokerUrl, int udpPort, std::vector<std::string> more = {},
                  const std::string& name = "bridge")
    {
        std::vector<std::string> argv = {QMTAV_CLI_PROGRAM, "bridge", "--broker", brokerUrl, "--topic", Topic,
                                         "--port", std::to_string(udpPort), "--journal", dir.file("journal.sqlite"),
                                         "--client-id", "test-" + name};
        argv.insert(argv.end(), more.begin(), more.end());
        process = std::make_unique<Process>(argv, dir.file(name + ".log"));
    }
    std::string log() const { return process->output(); }
    bool logs(const std::string& text, std::chrono::milliseconds limit = 20s) const
    {
        return waitFor([&] { return log().find(text) != std::string::npos; }, limit);
    }
    std::unique_ptr<Process> process;
};

// "report N" as the controllers' texts, GBK, with a Chinese one now and then.
std::string reportText(int n)
{
    return n % 10 == 3 ? "门已打开 " + std::to_string(n) : "report " + std::to_string(n);
}

void sendReports(Sender& sender, int port, int from, int to, std::chrono::microseconds gap = 0us)
{
    for (int n = from; n < to; ++n) {
        sender.send(port, cp936::fromUtf8(reportText(n)));
        if (gap.count() > 0)
            std::this_thread::sleep_for(gap);
    }
}

std::string statusDatagram()
{
    return std::string("\xC8\x01\x02status", 9);
}

std::vector<json> reports(const Subscriber& subscriber)
{
    std::vector<json> all;
    for (const auto& message : subscriber.messages(Topic + "/reports"))
        all.push_back(json::parse(message.payload));
    return all;
}

// The reports with each id once (its first arrival), checking that a
// repeated id carries the same report, and that the first arrivals come in
// the journal's order.
std::vector<json> firstArrivals(const std::vector<json>& all)
{
    std::map<std::int64_t, std::string> seen;
    std::vector<json> first;
    for (const json& report : all) {
        const auto id = report.at("id").get<std::int64_t>();
        const auto text = report.at("text").get<std::string>();
        const auto [where, fresh] = seen.emplace(id, text);
        if (fresh) {
            if (!first.empty()) {
                EXPECT_GT(id, first.back().at("id").get<std::int64_t>()) << "out of order: " << report.dump();
            }
            first.push_back(report);
        } else {
            EXPECT_EQ(where->second, text) << "id " << id << " given to two reports";
        }
    }
    return first;
}

std::vector<std::string> texts(const std::vector<json>& reports)
{
    std::vector<std::string> all;
    for (const json& report : reports)
        all.push_back(report.at("text").get<std::string>());
    return all;
}

std::vector<std::string> expectedTexts(int from, int to)
{
    std::vector<std::string> all;
    for (int n = from; n < to; ++n)
        all.push_back(reportText(n));
    return all;
}

std::vector<std::string> statuses(const Subscriber& subscriber)
{
    std::vector<std::string> all;
    for (const auto& message : subscriber.messages(Topic + "/status"))
        all.push_back(message.payload);
    return all;
}

bool lastStatusIs(const Subscriber& subscriber, const std::string& status)
{
    const auto all = statuses(subscriber);
    return !all.empty() && all.back() == status;
}

}  // namespace

TEST(Bridge, ReportsArriveAsJsonInOrderAndHistoryStaysBehind)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    {
        // What the journal held before the bridge first ran on it: history.
        journal::Journal old(dir.file("journal.sqlite"));
        std::vector<journal::Entry> rows(3);
        for (auto& row : rows) {
            row.peer = "127.0.0.1";
            row.peerPort = 1;
            row.bytes = "old report";
        }
        old.write(rows);
    }
    Subscriber subscriber(broker.port(), Topic + "/#");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));

    // The broker and the topic from a config file; the topic flag wins.
    const int udpPort = freeUdpPort();
    writeFile(dir.file("bridge.conf"), "broker = " + broker.url() + "\ntopic = elsewhere\nport = " +
                                           std::to_string(udpPort) + "\n");
    std::vector<std::string> argv = {QMTAV_CLI_PROGRAM, "bridge", "--config", dir.file("bridge.conf"), "--topic",
                                     Topic, "--journal", dir.file("journal.sqlite")};
    Process bridge(argv, dir.file("bridge.log"));
    ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge.output();

    Sender sender;
    constexpr int Count = 500;
    for (int n = 0; n < Count; n += 100) {
        sendReports(sender, udpPort, n, n + 100);
        sender.send(udpPort, statusDatagram());  // journaled, not published
    }
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= Count; }, 30s))
        << subscriber.count(Topic + "/reports") << " reports\n" << bridge.output();

    const auto all = reports(subscriber);
    EXPECT_EQ(all.size(), std::size_t(Count));  // no repeats without a reason
    EXPECT_EQ(texts(firstArrivals(all)), expectedTexts(0, Count));
    const json& one = all.at(3);
    EXPECT_EQ(one.at("kind"), "report");
    EXPECT_EQ(one.at("peer"), "127.0.0.1");
    EXPECT_EQ(one.at("size"), cp936::fromUtf8(reportText(3)).size());
    EXPECT_GT(one.at("id").get<std::int64_t>(), 3);  // after the history
    EXPECT_TRUE(one.at("time").is_string());
    EXPECT_EQ(subscriber.count("elsewhere/reports"), 0u);

    // The status is retained: a subscriber that comes later gets it.
    Subscriber later(broker.port(), Topic + "/status", "later");
    ASSERT_TRUE(waitFor([&] { return later.count(Topic + "/status") > 0; }, 10s));
    EXPECT_EQ(later.messages().front().payload, "online");
    EXPECT_TRUE(later.messages().front().retained);

    // A clean stop says "offline" itself, and keeps it retained.
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(10s), 0) << bridge.output();
    EXPECT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "offline"); }, 10s));
    Subscriber last(broker.port(), Topic + "/status", "last");
    ASSERT_TRUE(waitFor([&] { return last.count(Topic + "/status") > 0; }, 10s));
    EXPECT_EQ(last.messages().front().payload, "offline");
    EXPECT_TRUE(last.messages().front().retained);

    // The journal holds every datagram, reports and status ones.
    journal::Journal journal(dir.file("journal.sqlite"));
    EXPECT_EQ(journal.lastId(), 3 + Count + Count / 100);
}

// At rest the bridge sleeps: connected, with nothing arriving, it wakes for
// the keep-alive's look every few seconds and little else, where a loop that
// polls every 5 ms wakes about a thousand times in 5 s. The bound is many
// times what a sleeping bridge needs (the report's tail: its acknowledgement
// and the saved marker, and a few keep-alive looks) and still far below any
// polling; only voluntary sleeps count, so a busy machine that preempts the
// program adds nothing. The keep-alive still goes out and is answered, and a
// report after the rest still goes out.
TEST(Bridge, AsleepAtRestYetKeptAlive)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    Subscriber subscriber(broker.port(), Topic + "/reports");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    const int udpPort = freeUdpPort();
    BridgeProgram bridge(dir, broker.url(), udpPort, {}, "idle");
    ASSERT_TRUE(bridge.logs("connected to")) << bridge.log();
    Sender sender;
    sender.send(udpPort, "before the rest");
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= 1; }, 20s)) << bridge.log();

    const std::int64_t before = voluntaryWakeUps(bridge.process->pid());
    if (before < 0)
        GTEST_SKIP() << "/proc/PID/task/*/status is not readable here";
    std::this_thread::sleep_for(5s);  // the span measured, not a wait for something
    const std::int64_t wakeUps = voluntaryWakeUps(bridge.process->pid()) - before;
    EXPECT_LT(wakeUps, 60) << "wake-ups in 5 s at rest";
    RecordProperty("wake_ups_in_5s", static_cast<int>(wakeUps));

    // The client's keep-alive is 30 s: its ping comes within that and the
    // bridge's few seconds of lateness; 60 s leave room for a slow machine.
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Received PINGREQ from test-idle") != std::string::npos; },
                        60s)) << bridge.log();
    sender.send(udpPort, "after the rest");
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= 2; }, 20s)) << bridge.log();
    EXPECT_NE(subscriber.messages().back().payload.find("after the rest"), std::string::npos);
    EXPECT_EQ(bridge.log().find("lost the broker"), std::string::npos) << bridge.log();
    bridge.process->signal(SIGTERM);
    EXPECT_EQ(bridge.process->wait(10s), 0) << bridge.log();
}

TEST(Bridge, BrokerAwayForSecondsMidStream)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker::Options options;
    options.persistence = true;  // the subscriber's session and its queue survive the restart
    Broker broker(dir, options);
    Subscriber subscriber(broker.port(), Topic + "/reports");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    const int udpPort = freeUdpPort();
    BridgeProgram bridge(dir, broker.url(), udpPort);
    ASSERT_TRUE(bridge.logs("connected to")) << bridge.log();

    Sender sender;
    sendReports(sender, udpPort, 0, 200, 500us);
    broker.stop();
    sendReports(sender, udpPort, 200, 400, 500us);  // into the journal only
    ASSERT_TRUE(bridge.logs("cannot connect to")) << bridge.log();
    std::this_thread::sleep_for(2s);  // a few seconds away, as a restart takes
    sendReports(sender, udpPort, 400, 500, 500us);
    broker.start();
    sendReports(sender, udpPort, 500, 600, 500us);

    ASSERT_TRUE(waitFor([&] { return firstArrivals(reports(subscriber)).size() >= 600; }, 60s))
        << firstArrivals(reports(subscriber)).size() << " reports\n" << bridge.log();
    EXPECT_EQ(texts(firstArrivals(reports(subscriber))), expectedTexts(0, 600));
    EXPECT_NE(bridge.log().find("lost the broker"), std::string::npos) << bridge.log();
}

// Another program holds the journal's write lock for 15 s, longer than
// SQLite's own wait, while reports arrive: the bridge keeps every one and
// publishes them, in order, once the lock is gone; it says so and goes on.
TEST(Bridge, JournalLockedForLongLosesNothing)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    Subscriber subscriber(broker.port(), Topic + "/#");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    const int udpPort = freeUdpPort();
    const std::string path = dir.file("journal.sqlite");
    BridgeProgram bridge(dir, broker.url(), udpPort, {}, "locked");
    ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge.log();
    Sender sender;
    sendReports(sender, udpPort, 0, 10);
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= 10; }, 20s)) << bridge.log();

    constexpr int Count = 310;
    std::size_t whileLocked = 0;
    {
        JournalLock lock(path);
        for (int n = 10; n < Count; n += 10) {  // 15 s, 20 reports a second
            sendReports(sender, udpPort, n, n + 10);
            std::this_thread::sleep_for(500ms);
        }
        whileLocked = subscriber.count(Topic + "/reports");
    }

    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= Count; }, 30s))
        << subscriber.count(Topic + "/reports") << " reports\n" << bridge.log();
    EXPECT_EQ(whileLocked, 10u);  // nothing goes out before it is journaled
    EXPECT_EQ(texts(firstArrivals(reports(subscriber))), expectedTexts(0, Count));
    EXPECT_TRUE(bridge.logs("the journal is locked by another program")) << bridge.log();
    EXPECT_TRUE(bridge.logs("the journal is written again")) << bridge.log();
    EXPECT_TRUE(lastStatusIs(subscriber, "online"));
}

// listen and the bridge on one journal: the bridge publishes what it
// receives itself, and listen's rows too only when told to (publish = all).
TEST(Bridge, SharedJournalOwnRowsUnlessAll)
{
    NEED_BROKER();
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "publish all" : "publish own");
        ScratchDir dir;
        Broker broker(dir, {});
        Subscriber subscriber(broker.port(), Topic + "/#");
        ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
        const int listenPort = freeUdpPort();
        Process listen({QMTAV_CLI_PROGRAM, "listen", "--port", std::to_string(listenPort), "--journal",
                        dir.file("journal.sqlite")},
                       dir.file("listen.log"));
        const int bridgePort = freeUdpPort();
        std::vector<std::string> more;
        if (all)
            more = {"--publish", "all"};
        BridgeProgram bridge(dir, broker.url(), bridgePort, more);
        ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge.log();

        // listen takes what comes once its port is bound; before, nothing would.
        ASSERT_TRUE(waitFor([&] { return !net::openBound({0, net::toNetworkPort(listenPort)}).valid(); }, 20s))
            << listen.output();
        Sender sender;
        sendReports(sender, listenPort, 0, 5);     // listen's
        ASSERT_TRUE(waitFor([&] { return listen.output().find(reportText(4)) != std::string::npos; }, 20s))
            << listen.output();
        sendReports(sender, bridgePort, 5, 10);    // the bridge's
        // Rows go out in the journal's order: once the bridge's last one is
        // there, any of listen's that was to go out is there too.
        ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= (all ? 10u : 5u); }, 20s))
            << subscriber.count(Topic + "/reports") << " reports\n" << bridge.log();
        EXPECT_EQ(texts(firstArrivals(reports(subscriber))), expectedTexts(all ? 0 : 5, 10));
    }
}

TEST(Bridge, KilledMidStreamAndStartedAgain)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    Subscriber subscriber(broker.port(), Topic + "/#");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    const int udpPort = freeUdpPort();
    auto bridge = std::make_unique<BridgeProgram>(dir, broker.url(), udpPort);
    ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge->log();

    // Killed while reports stream in and go out.
    std::atomic<bool> killed = false;
    std::thread stream([&] {
        Sender sender;
        for (int n = 0; n < 20000 && !killed; ++n) {
            sender.send(udpPort, cp936::fromUtf8(reportText(n)));
            std::this_thread::sleep_for(100us);
        }
    });
    const bool midStream = waitFor([&] { return subscriber.count(Topic + "/reports") >= 300; }, 20s);
    bridge->process->signal(SIGKILL);
    killed = true;
    stream.join();
    ASSERT_TRUE(midStream) << bridge->log();
    bridge->process->wait(10s);

    // The broker says "offline" for it: the last will.
    EXPECT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "offline"); }, 10s));
    EXPECT_FALSE(subscriber.messages(Topic + "/status").back().retained);  // live, to a subscriber already there

    bridge = std::make_unique<BridgeProgram>(dir, broker.url(), udpPort, std::vector<std::string>{}, "again");
    ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge->log();
    Sender sender;
    sender.send(udpPort, "after the restart");

    // Every report the journal took reaches the subscriber, in order.
    std::vector<std::string> journaled;
    std::int64_t lastId = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            journal::Journal journal(dir.file("journal.sqlite"));
            journal::Query query;
            query.reportsOnly = true;
            journaled.clear();
            journal.read(query, [&](const journal::Entry& e) {
                journaled.push_back(cp936::toUtf8(e.bytes));
                lastId = e.id;
            });
            return !journaled.empty() && journaled.back() == "after the restart";
        },
        10s));
    ASSERT_TRUE(waitFor([&] { return firstArrivals(reports(subscriber)).size() >= journaled.size(); }, 30s))
        << firstArrivals(reports(subscriber)).size() << " of " << journaled.size() << "\n" << bridge->log();
    const auto first = firstArrivals(reports(subscriber));
    EXPECT_EQ(texts(first), journaled);
    EXPECT_EQ(first.back().at("id"), lastId);
}

TEST(Bridge, DoorOpenCommandOnlyToTheTargetsAllowed)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    Subscriber subscriber(broker.port(), Topic + "/#");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    Catcher controller;
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    const std::string frameBytes(frame.begin(), frame.end());

    // Without --allow-door-open: not even subscribed.
    {
        BridgeProgram bridge(dir, broker.url(), freeUdpPort(), {}, "closed");
        ASSERT_TRUE(waitFor([&] { return lastStatusIs(subscriber, "online"); }, 20s)) << bridge.log();
        subscriber.publish(Topic + "/door/open", R"({"request":"x"})");
        EXPECT_FALSE(controller.take(1000ms).has_value());
        EXPECT_EQ(subscriber.count(Topic + "/door/open/result"), 0u);
        EXPECT_EQ(broker.log().find("Received SUBSCRIBE from test-closed"), std::string::npos) << broker.log();
        bridge.process->signal(SIGTERM);
        EXPECT_EQ(bridge.process->wait(10s), 0);
    }

    const std::string target = "front=127.0.0.1:" + std::to_string(controller.port());
    BridgeProgram bridge(dir, broker.url(), freeUdpPort(), {"--allow-door-open", target}, "open");
    ASSERT_TRUE(bridge.logs("door-open command on")) << bridge.log();
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Received SUBSCRIBE from test-open") != std::string::npos; },
                        10s));
    struct Row {
        std::string command;
        bool sent;
        std::string error;
    };
    const std::vector<Row> rows = {
        {R"({"request":"r1"})", true, ""},
        {R"({"request":"r2","ip":"127.0.0.1","port":")" + std::to_string(controller.port()) + "\"}", true, ""},
        {R"({"request":"r3","ip":"127.0.0.1","port":9})", false, "is not one the bridge may send to"},
        {R"({"request":"r4","ip":"127.0.0.2"})", false, "is not one the bridge may send to"},
        {R"({"request":"r5","port":"abc"})", false, "'abc' is not a port"},
        // The allowed controller's port plus 65536: never wrapped onto it.
        {R"({"request":"r6","port":)" + std::to_string(controller.port() + 65536) + "}", false,
         "is not one of 1 to 65535"},
        {R"(open the door)", false, "not a JSON object"},
        {R"({"request":"r7","target":"front"})", true, ""},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        ASSERT_TRUE(subscriber.publish(Topic + "/door/open", row.command));
        ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/door/open/result") > i; }, 10s))
            << row.command << "\n" << bridge.log();
        const json result = json::parse(subscriber.messages(Topic + "/door/open/result").at(i).payload);
        if (row.sent) {
            EXPECT_EQ(result.value("sent", 0), 36) << result.dump();
            EXPECT_EQ(controller.take(2000ms).value_or("(nothing)"), frameBytes);
        } else {
            EXPECT_NE(result.value("error", "").find(row.error), std::string::npos) << result.dump();
            EXPECT_FALSE(controller.take(0ms).has_value()) << row.command;
        }
        if (row.command.find("\"request\":\"r") != std::string::npos) {
            EXPECT_EQ(result.at("request"), row.command.substr(12, 2)) << result.dump();
        }
    }

    // A command of 100 kB: carried out, and logged in one short line with its size.
    const std::string big = R"({"request":"big","pad":")" + std::string(100000, 'x') + "\"}";
    ASSERT_TRUE(subscriber.publish(Topic + "/door/open", big));
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/door/open/result") > rows.size(); }, 10s));
    EXPECT_EQ(json::parse(subscriber.messages(Topic + "/door/open/result").back().payload).value("sent", 0), 36);
    EXPECT_EQ(controller.take(2000ms).value_or("(nothing)"), frameBytes);
    ASSERT_TRUE(bridge.logs("door-open command {\"request\":\"big\"")) << bridge.log().substr(0, 2000);
    const std::string log = bridge.log();
    const auto line = log.find("door-open command {\"request\":\"big\"");
    const std::string bigLine = log.substr(line, log.find('\n', line) - line);
    EXPECT_LT(bigLine.size(), 1000u) << bigLine.substr(0, 2000);
    EXPECT_NE(bigLine.find("(" + std::to_string(big.size()) + " bytes)"), std::string::npos) << bigLine;

    // A command kept retained on the broker would open the door at every
    // reconnect: one that comes from the broker's store is refused.
    bridge.process->signal(SIGTERM);
    EXPECT_EQ(bridge.process->wait(10s), 0);
    ASSERT_TRUE(subscriber.publish(Topic + "/door/open", R"({"request":"kept"})", true));
    ASSERT_TRUE(waitFor([&] { return broker.log().find("Received PUBLISH from watcher (d0, q1, r1") != std::string::npos; },
                        10s)) << broker.log();
    BridgeProgram again(dir, broker.url(), freeUdpPort(), {"--allow-door-open", target}, "again");
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/door/open/result") > rows.size() + 1; }, 10s))
        << again.log();
    const json refused = json::parse(subscriber.messages(Topic + "/door/open/result").back().payload);
    EXPECT_NE(refused.value("error", "").find("retained"), std::string::npos) << refused.dump();
    EXPECT_EQ(refused.value("request", ""), "kept") << refused.dump();
    EXPECT_FALSE(controller.take(500ms).has_value());
    subscriber.publish(Topic + "/door/open", "", true);  // cleared: no command, no answer
    ASSERT_TRUE(again.logs("a retained command cleared")) << again.log();
    EXPECT_EQ(subscriber.count(Topic + "/door/open/result"), rows.size() + 2);

    // Each command is one action in the audit trail, with its result; who
    // asked is the request as the sender gave it.
    std::vector<std::string> actions;
    journal::Journal(dir.file("journal.sqlite"), journal::Journal::Open::ReadOnly)
        .readActions({}, [&](const journal::Action& a) {
            actions.push_back(a.who + " " + a.result + (a.sent ? " " + std::to_string(*a.sent) : "") + " " +
                              a.targetName + " " + a.origin);
        });
    const std::string origin = "mqtt client test-open at " + broker.url();
    const std::string port = std::to_string(controller.port());
    EXPECT_EQ(actions, (std::vector<std::string>{
                           "r1 sent 36 front " + origin, "r2 sent 36 front " + origin, "r3 refused  " + origin,
                           "r4 refused  " + origin, "r5 refused  " + origin, "r6 refused  " + origin,
                           " refused  " + origin, "r7 sent 36 front " + origin, "big sent 36 front " + origin,
                           "kept refused  mqtt client test-again at " + broker.url()}));
}

TEST(Bridge, CredentialsRefusedThenAccepted)
{
    NEED_BROKER();
    ScratchDir dir;
    const std::string passwords = dir.file("passwords");
    auto setPassword = [&](const std::string& user, const std::string& password) {
        const std::string command = "mosquitto_passwd -b " + passwords + " " + user + " " + password + " >>" +
                                    dir.file("passwd.log") + " 2>&1";
        if (std::system(("touch " + passwords).c_str()) != 0 || std::system(command.c_str()) != 0)
            throw std::runtime_error("mosquitto_passwd failed: " + readFile(dir.file("passwd.log")));
    };
    setPassword("watcher", "watch");
    setPassword("bridge", "not-the-one");
    Broker::Options options;
    options.extra = "allow_anonymous false\npassword_file " + passwords;
    Broker broker(dir, options);
    Subscriber subscriber(broker.port(), Topic + "/reports", "watcher", "watcher", "watch");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));

    writeFile(dir.file("bridge.password"), "s3cret\n");
    const int udpPort = freeUdpPort();
    BridgeProgram bridge(dir, broker.url(), udpPort,
                         {"--username", "bridge", "--password-file", dir.file("bridge.password")});
    ASSERT_TRUE(bridge.logs("attempt 2,")) << bridge.log();
    EXPECT_NE(bridge.log().find("refused the connection: Connection Refused: not authorised"), std::string::npos)
        << bridge.log();

    Sender sender;
    sendReports(sender, udpPort, 0, 50);
    setPassword("bridge", "s3cret");
    broker.reload();
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= 50; }, 40s)) << bridge.log();
    EXPECT_EQ(texts(firstArrivals(reports(subscriber))), expectedTexts(0, 50));
    EXPECT_EQ(bridge.log().find("s3cret"), std::string::npos);
}

TEST(Bridge, Tls)
{
    NEED_BROKER();
    ScratchDir dir;
    // A certificate authority and the broker's certificate for 127.0.0.1.
    const std::string openssl = "cd " + dir.path() + " && openssl ";
    const std::string quiet = " >>openssl.log 2>&1";
    for (const char* step :
         {"req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=test-ca",
          "req -newkey rsa:2048 -nodes -keyout broker.key -out broker.csr -subj /CN=127.0.0.1",
          "x509 -req -in broker.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out broker.crt -days 2 "
          "-extfile san.cnf"}) {
        writeFile(dir.file("san.cnf"), "subjectAltName=IP:127.0.0.1\n");
        ASSERT_EQ(std::system((openssl + std::string(step) + quiet).c_str()), 0) << readFile(dir.file("openssl.log"));
    }
    Broker::Options options;
    options.caFile = dir.file("ca.crt");
    options.certFile = dir.file("broker.crt");
    options.keyFile = dir.file("broker.key");
    Broker broker(dir, options);
    Subscriber subscriber(broker.port(), Topic + "/reports");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    const std::string tlsUrl = "mqtts://127.0.0.1:" + std::to_string(broker.tlsPort());

    // Without the authority, the broker's certificate is not trusted.
    {
        BridgeProgram untrusting(dir, tlsUrl, freeUdpPort(), {}, "untrusting");
        ASSERT_TRUE(untrusting.logs("attempt 1,")) << untrusting.log();
        EXPECT_NE(untrusting.log().find("certificate verify failed"), std::string::npos) << untrusting.log();
        EXPECT_EQ(untrusting.log().find("connected to"), std::string::npos) << untrusting.log();
        // Tried again after its delay, the reason not said again.
        ASSERT_TRUE(untrusting.logs("the same again; attempt 2,")) << untrusting.log();
        const std::string log = untrusting.log();
        EXPECT_EQ(log.find("certificate verify failed"), log.rfind("certificate verify failed")) << log;
    }

    const int udpPort = freeUdpPort();
    BridgeProgram bridge(dir, tlsUrl, udpPort, {"--ca-file", dir.file("ca.crt")});
    ASSERT_TRUE(bridge.logs("connected to " + tlsUrl)) << bridge.log();
    Sender sender;
    sendReports(sender, udpPort, 0, 20);
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/reports") >= 20; }, 20s)) << bridge.log();
    EXPECT_EQ(texts(firstArrivals(reports(subscriber))), expectedTexts(0, 20));
}

TEST(Bridge, UsageAndStartFailures)
{
    ScratchDir dir;
    const Sender holder;  // nothing; the port below is held by the catcher
    Catcher busy;
    writeFile(dir.file("unknown.conf"), "brokr = mqtt://127.0.0.1\n");
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string error;
    };
    const std::vector<Row> rows = {
        {{}, 2, "no broker"},
        {{"--broker", "http://127.0.0.1"}, 2, "give it as mqtt://"},
        {{"--broker", "mqtt://127.0.0.1:1", "--password", "x"}, 2, "--password"},
        {{"--broker", "mqtt://127.0.0.1:1", "--port", "x"}, 2, "--port"},
        {{"--broker", "mqtt://127.0.0.1:1", "--allow-door-open", "127.0.0.1"}, 2, "ADDR:PORT"},
        {{"--config", dir.file("unknown.conf")}, 2, "unknown setting 'brokr'"},
        {{"--config", dir.file("missing.conf")}, 1, "cannot be read"},
        {{"--broker", "mqtt://127.0.0.1:1", "--username", "u", "--password-file", dir.file("none")}, 1,
         "cannot be read"},
        {{"--broker", "mqtt://127.0.0.1:1", "--port", std::to_string(busy.port()), "--journal",
          dir.file("journal.sqlite")},
         1, "UDP port " + std::to_string(busy.port()) + " cannot be listened on"},
    };
    for (const Row& row : rows) {
        std::vector<std::string> argv = {QMTAV_CLI_PROGRAM, "bridge"};
        argv.insert(argv.end(), row.args.begin(), row.args.end());
        std::remove(dir.file("out.log").c_str());
        Process program(argv, dir.file("out.log"));
        EXPECT_EQ(program.wait(10s), row.status) << program.output();
        const std::string output = program.output();
        EXPECT_EQ(output.rfind("qm-tav-r8: ", 0), 0u) << output;
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find(row.error), std::string::npos) << output;
    }
}

// A ca-file the TLS library cannot use is a settings error, said before the
// report port is listened on (it is held here: listening first would fail
// with 1 on that), in one line naming the file and why.
TEST(Bridge, UnusableCaFileIsASettingsError)
{
    ScratchDir dir;
    Catcher busy;
    const std::string openssl = "cd " + dir.path() + " && openssl genpkey -algorithm ed25519 -out key.pem >openssl.log 2>&1";
    if (std::system(openssl.c_str()) != 0)
        GTEST_SKIP() << "openssl cannot make a key (Debian package openssl): " << readFile(dir.file("openssl.log"));
    writeFile(dir.file("garbage.pem"), "not a certificate\n");
    writeFile(dir.file("broken.pem"), "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n");
    ::mkdir(dir.file("folder").c_str(), 0700);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {dir.file("missing.pem"), "No such file or directory"},
        {dir.file("folder"), "Is a directory"},
        {dir.file("key.pem"), "no certificate in it"},
        {dir.file("garbage.pem"), "no certificate in it"},
        {dir.file("broken.pem"), "the certificates cannot be read: "},
    };
    for (const auto& [file, why] : rows) {
        std::remove(dir.file("out.log").c_str());
        Process program({QMTAV_CLI_PROGRAM, "bridge", "--broker", "mqtts://127.0.0.1:1", "--ca-file", file, "--port",
                         std::to_string(busy.port()), "--journal", dir.file("journal.sqlite")},
                        dir.file("out.log"));
        EXPECT_EQ(program.wait(10s), 2) << program.output();
        const std::string output = program.output();
        EXPECT_EQ(std::count(output.begin(), output.end(), '\n'), 1) << output;
        EXPECT_NE(output.find("ca-file " + file + ": " + why), std::string::npos) << output;
    }
}

TEST(Bridge, LibraryTextsWithAgent)
{
    NEED_BROKER();
    ScratchDir dir;
    Broker broker(dir, {});
    Subscriber subscriber(broker.port(), Topic + "/agent");
    ASSERT_TRUE(waitFor([&] { return subscriber.subscribed(); }, 10s));
    // The stand-in library beside the program: its service says it started,
    // then beats every half second (its default is once a minute).
    ::setenv("QMTAV_HEARTBEAT_SECONDS", "0.5", 1);
    BridgeProgram bridge(dir, broker.url(), freeUdpPort(), {"--agent"});
    ASSERT_TRUE(waitFor([&] { return subscriber.count(Topic + "/agent") >= 3; }, 20s)) << bridge.log();
    bridge.process->signal(SIGTERM);
    EXPECT_EQ(bridge.process->wait(10s), 0) << bridge.log();

    std::int64_t lastId = 0;
    std::string all;
    for (const auto& message : subscriber.messages(Topic + "/agent")) {
        const json text = json::parse(message.payload);
        EXPECT_GT(text.at("id").get<std::int64_t>(), lastId) << message.payload;
        lastId = text.at("id").get<std::int64_t>();
        EXPECT_TRUE(text.at("time").is_string());
        all += text.at("text").get<std::string>() + "\n";
    }
    EXPECT_NE(all.find("开始工作"), std::string::npos) << all;

    // Journaled too, the stop's answer last.
    journal::Journal journal(dir.file("journal.sqlite"));
    std::vector<std::string> journaled;
    journal.read({}, [&](const journal::Entry& e) {
        EXPECT_EQ(e.kind, journal::Kind::LibraryText);
        journaled.push_back(cp936::toUtf8(e.bytes));
    });
    EXPECT_GT(journaled.size(), subscriber.count(Topic + "/agent"));
}
