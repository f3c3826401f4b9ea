// The bridge's parts that need no broker: its settings, the order in which
// rows count as delivered, and the door-open command.

#include "dooropener.h"
#include "fixtures.h"
#include "frame.h"
#include "journal.h"
#include "journallock.h"
#include "mqttclient.h"
#include "outbox.h"
#include "settings.h"
#include "socket.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace fixtures;
using bridge::SettingsError;

TEST(Settings, BrokerAddresses)
{
    struct Row {
        const char* url;
        bool tls;
        const char* host;
        int port;
    };
    // Without a port the scheme decides: 1883 for mqtt, 8883 for mqtts. A port given wins over
    // that, and a closing slash is not taken into the host or port.
    for (const Row& row : {Row{"mqtt://127.0.0.1", false, "127.0.0.1", 1883},
                           Row{"mqtts://broker.example", true, "broker.example", 8883},
                           Row{"mqtt://127.0.0.1:21883", false, "127.0.0.1", 21883},
                           Row{"mqtts://127.0.0.1:8884/", true, "127.0.0.1", 8884}}) {
        const auto broker = bridge::parseBrokerAddress(row.url);
        EXPECT_EQ(broker.tls, row.tls) << row.url;
        EXPECT_EQ(broker.host, row.host) << row.url;
        EXPECT_EQ(broker.port, row.port) << row.url;
    }
    // In turn: no scheme, a scheme that is not MQTT, no host with and without a port, ports just
    // outside 1 to 65535, a port that is no number, and a user name, which has its own setting.
    for (const char* bad : {"127.0.0.1", "http://127.0.0.1", "mqtt://", "mqtt://:1883", "mqtt://127.0.0.1:0",
                            "mqtt://127.0.0.1:65536", "mqtt://127.0.0.1:x", "mqtt://user@127.0.0.1"})
        EXPECT_THROW(bridge::parseBrokerAddress(bad), SettingsError) << bad;
}

// Targets keep the order they were given in, and text() gives back the form that was written, with
// the name only where there was one.
TEST(Settings, DoorTargets)
{
    const bridge::Values broker = {{"broker", "mqtt://127.0.0.1"}};
    const auto settings = bridge::makeSettings(
        {{"broker", "mqtt://127.0.0.1"}, {"allow-door-open", "front=127.0.0.1:65534"},
         {"allow-door-open", "127.0.0.2:65534"}}, {});
    ASSERT_EQ(settings.doorTargets.targets().size(), 2u);
    EXPECT_EQ(settings.doorTargets.targets()[0].text(), "front=127.0.0.1:65534");
    EXPECT_EQ(settings.doorTargets.targets()[1].text(), "127.0.0.2:65534");
    for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "0.0.0.0:65534", "localhost:65534",
                            "127.1:65534", ":65534", "127.0.0.1:$FFFE", "a b=127.0.0.1:1", "=127.0.0.1:1"}) {
        // Caught by hand and not with EXPECT_THROW, because the message matters: it has to show
        // the user the expected form. ADD_FAILURE notes a value wrongly accepted and lets the loop
        // go on to the others.
        try {
            bridge::makeSettings({{"broker", "mqtt://127.0.0.1"}, {"allow-door-open", bad}}, {});
            ADD_FAILURE() << bad;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find("[NAME=]ADDR:PORT"), std::string::npos) << e.what();
        }
    }
    // Whole days from 1 to 36500. The values 0 and 36501 lie just outside; the upper limit itself
    // is accepted below, through audit-retain-days.
    for (const char* days : {"0", "36501", "1.5", "-1", "7d", "999999"})
        EXPECT_THROW(bridge::makeSettings({{"broker", "mqtt://127.0.0.1"}, {"retain-days", days}}, {}), SettingsError)
            << days;
    EXPECT_EQ(bridge::makeSettings({{"broker", "mqtt://127.0.0.1"}, {"audit-retain-days", "36500"}}, {}).auditRetainDays,
              36500);
    // One name, one target.
    EXPECT_THROW(bridge::makeSettings({{"broker", "mqtt://127.0.0.1"}, {"allow-door-open", "a=127.0.0.1:1"},
                                       {"allow-door-open", "a=127.0.0.1:2"}}, {}),
                 SettingsError);
}

TEST(Settings, ConfigFileUnderFlags)
{
    ScratchDir dir;
    // Only the first line is the password, and its line end may be CR LF: a CR left on would make
    // the password wrong without being seen.
    writeFile(dir.file("password"), "s3cret\r\nignored\n");
    // Holds the forms the reader must cope with: a comment, an empty line, a value in quotes,
    // spaces around a line, no spaces around the equals sign, and a key given twice.
    writeFile(dir.file("bridge.conf"), "# the bridge\n\n"
                                       "broker = mqtt://127.0.0.1:21883\n"
                                       "topic = \"site/a\"\n"
                                       "  username=bridge  \n"
                                       "password-file = " + dir.file("password") + "\n"
                                       "allow-door-open = 127.0.0.1:65534\n"
                                       "allow-door-open = 127.0.0.2:65534\n"
                                       "agent = yes\n"
                                       "port = 50001\n"
                                       "retain-days = 30\n");
    const auto config = bridge::readConfigFile(dir.file("bridge.conf"));

    // Flags are the first argument and file values the second. With no flags, what is seen here
    // comes from the file or from the defaults.
    const auto fromFile = bridge::makeSettings({}, config);
    EXPECT_EQ(fromFile.broker.text(), "mqtt://127.0.0.1:21883");
    EXPECT_EQ(fromFile.topic, "site/a");
    EXPECT_EQ(fromFile.username, "bridge");
    EXPECT_EQ(fromFile.password, "s3cret");
    ASSERT_EQ(fromFile.doorTargets.targets().size(), 2u);
    EXPECT_EQ(fromFile.doorTargets.targets()[1].target.text(), "127.0.0.2:65534");
    EXPECT_TRUE(fromFile.agent);
    EXPECT_EQ(fromFile.reportPort, 50001);
    EXPECT_EQ(fromFile.retainDays, 30);
    EXPECT_EQ(fromFile.auditRetainDays, std::nullopt);  // the audit trail kept unless told

    // A flag wins; a repeatable flag replaces all of the file's values.
    const auto overridden = bridge::makeSettings(
        {{"topic", "site/b"}, {"allow-door-open", "127.0.0.3:1000"}, {"port", "50002"}}, config);
    EXPECT_EQ(overridden.topic, "site/b");
    // One target and not three: flag values are not added to those of the file. ASSERT stops the
    // test here, since the next line indexes the list.
    ASSERT_EQ(overridden.doorTargets.targets().size(), 1u);
    EXPECT_EQ(overridden.doorTargets.targets()[0].target.text(), "127.0.0.3:1000");
    EXPECT_EQ(overridden.reportPort, 50002);
    // No flag named the broker, so the file's value still holds: a flag overrides its own key and
    // leaves the rest.
    EXPECT_EQ(overridden.broker.port, 21883);
}

// A client whose TLS files cannot be used is refused, and what was made of
// it before is freed (the sanitizer build reports a leak otherwise).
TEST(Client, UnusableCaFileIsRefusedWithNothingLeft)
{
    ScratchDir dir;
    auto settings = bridge::makeSettings({{"broker", "mqtts://127.0.0.1:1"}}, {});
    // Set after makeSettings has run, so the path is first met by the MqttClient constructor and
    // the refusal tested is the constructor's own.
    settings.caFile = dir.file("missing-ca.crt");
    try {
        bridge::MqttClient client(settings, "qm-tav-r8/test/status", "offline", {});
        FAIL() << "a client with a missing ca-file was made";
    } catch (const SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find("missing-ca.crt"), std::string::npos) << e.what();
    }
}

TEST(Settings, Refusals)
{
    ScratchDir dir;
    const std::vector<std::pair<std::string, std::string>> badFiles = {
        {"passwd = x\n", "unknown setting 'passwd'"},
        {"password = x\n", "no password in the config file"},
        {"broker\n", "not a 'key = value' line"},
    };
    // Each text has its fault on the first line, so the message must hold "bad.conf:1", the file
    // and line to mend, as well as the reason.
    for (const auto& [text, why] : badFiles) {
        writeFile(dir.file("bad.conf"), text);
        try {
            bridge::readConfigFile(dir.file("bad.conf"));
            ADD_FAILURE() << text;
        } catch (const SettingsError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("bad.conf:1"), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(bridge::readConfigFile(dir.file("missing.conf")), bridge::SettingsFileError);

    const bridge::Values broker = {{"broker", "mqtt://127.0.0.1"}};
    // Puts a valid broker ahead of the settings under test. Without it makeSettings would throw
    // for the missing broker, and the checks below would pass for the wrong reason.
    auto with = [&](bridge::Values more) {
        more.insert(more.begin(), broker.begin(), broker.end());
        return more;
    };
    EXPECT_THROW(bridge::makeSettings({}, {}), SettingsError);  // no broker
    EXPECT_THROW(bridge::makeSettings(with({{"port", "0"}}), {}), SettingsError);
    EXPECT_THROW(bridge::makeSettings(with({{"port", "abc"}}), {}), SettingsError);
    // A # is a wildcard in MQTT and cannot stand in a topic that is published to; a topic ending
    // in a slash is refused as well.
    EXPECT_THROW(bridge::makeSettings(with({{"topic", "a/#"}}), {}), SettingsError);
    EXPECT_THROW(bridge::makeSettings(with({{"topic", "a/"}}), {}), SettingsError);
    EXPECT_THROW(bridge::makeSettings(with({{"password-file", dir.file("p")}}), {}), SettingsError);  // no user
    // With a user name given, the refusal is now about the file itself, which does not exist, and
    // has the type used for files that cannot be read.
    EXPECT_THROW(bridge::makeSettings(with({{"username", "u"}, {"password-file", dir.file("none")}}), {}),
                 bridge::SettingsFileError);
    EXPECT_THROW(bridge::makeSettings(with({{"ca-file", dir.file("ca")}}), {}), SettingsError);  // not mqtts
    EXPECT_THROW(bridge::makeSettings(with({{"agent", "maybe"}}), {}), SettingsError);

    // A broker alone is enough. The default topic ends in the host name, and with no target listed
    // the door-open allow list is empty.
    const auto defaults = bridge::makeSettings(broker, {});
    EXPECT_EQ(defaults.topic, "qm-tav-r8/" + net::hostName());
    EXPECT_EQ(defaults.reportPort, 50000);
    EXPECT_TRUE(defaults.doorTargets.empty());
    EXPECT_FALSE(defaults.agent);
}

// Rows go out in order but acknowledgements may come in any order. delivered() is the last row
// with nothing outstanding at or before it, so a restart from there can repeat a row but not skip
// one.
TEST(Outbox, DeliveredOnlyUpToTheFirstRowNotAcknowledged)
{
    // Row 10 counts as delivered from the start. published() takes the row first and then the
    // message id that its acknowledgement will carry.
    bridge::Outbox outbox(10);
    outbox.published(11, 1);
    outbox.passed(12);  // a status datagram
    outbox.published(13, 2);
    outbox.published(14, 3);
    // The cursor counts rows passed over as well as rows sent, while inFlight() counts only those
    // awaiting an answer: four rows handled, three in flight.
    EXPECT_EQ(outbox.cursor(), 14);
    EXPECT_EQ(outbox.inFlight(), 3u);

    // Id 2 is row 13, but row 11 is still open, so delivered() stays at 10. When id 1 arrives, 11
    // is done, 12 needs no answer and 13 was answered already, so it moves to 13 in one step.
    outbox.acknowledged(2);  // 13 before 11
    EXPECT_EQ(outbox.delivered(), 10);
    outbox.acknowledged(1);
    EXPECT_EQ(outbox.delivered(), 13);  // 11, 12 (passed over) and 13
    outbox.acknowledged(99);            // not ours
    outbox.acknowledged(2);             // twice
    EXPECT_EQ(outbox.delivered(), 13);

    // Lost before 14 was acknowledged: it goes out again.
    outbox.restart();
    // The cursor falls back from 14 to delivered(), 13, so the next row to send is 14 again. The
    // ids in flight are forgotten with the connection.
    EXPECT_EQ(outbox.cursor(), 13);
    EXPECT_EQ(outbox.inFlight(), 0u);
    outbox.acknowledged(3);  // an answer from the old connection changes nothing
    EXPECT_EQ(outbox.delivered(), 13);
    // The new connection counts ids from 1 again. Id 1 meant row 11 before and means row 14 now,
    // which is why ids must not outlive a restart.
    outbox.published(14, 1);
    outbox.acknowledged(1);
    EXPECT_EQ(outbox.delivered(), 14);

    bridge::Outbox idle(5);
    // With nothing in flight ahead of it, a row passed over counts as delivered at once and waits
    // for no acknowledgement.
    idle.passed(6);
    EXPECT_EQ(idle.delivered(), 6);
}

namespace {

// Hands over a command as one that is not retained. parse() throws if the reply is not JSON, so a
// malformed answer fails the test even for input such as "open the door".
nlohmann::json answer(bridge::DoorOpener& opener, const std::string& command)
{
    return nlohmann::json::parse(opener.handle(command));
}

// The datagram expected on the wire, as a string so that it compares directly with what a Catcher
// takes.
std::string frameBytes()
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    return std::string(frame.begin(), frame.end());
}

}  // namespace

// Runs a table of commands through one opener, then reads the journal back and holds it against
// the same table, row by row.
TEST(DoorOpener, SendsOnlyToTheTargetsAllowed)
{
    Catcher first, second;
    const std::string firstPort = std::to_string(first.port());
    const std::string secondPort = std::to_string(second.port());
    door::AllowList allowed;
    // The order matters: a command that names no target goes to the first that fits, here "front".
    // The second has no name and can be reached only by address or port.
    allowed.add(door::parseAllowedTarget("front=127.0.0.1:" + firstPort));
    allowed.add(door::parseAllowedTarget("127.0.0.1:" + secondPort));
    ScratchDir dir;
    journal::Journal journal(dir.file("journal.sqlite"));
    bridge::DoorOpener opener(allowed, journal, "mqtt client test at mqtt://127.0.0.1:1883");
    // The second port in the $ form, for example $C350 for 50000. The longest, $FFFF, needs six
    // bytes with its closing null.
    char hex[16];
    std::snprintf(hex, sizeof hex, "$%X", second.port());

    struct Row {
        std::string command;
        Catcher* reached;  // nullptr: nothing sent
        std::string error; // part of the error text; empty: sent
    };
    // What a command leaves out is open, so a port alone finds the second target, and an address
    // that fits nothing is reported with port 0. The wrap rows use a port 65536 too high or too
    // low: 40000 + 65536 = 105536 has the low 16 bits of 40000, so cutting it to 16 bits would
    // reach an allowed door.
    const std::vector<Row> rows = {
        {R"({"request":"r1"})", &first, ""},
        {R"({"request":2,"ip":"127.0.0.1"})", &first, ""},
        {R"({"ip":"127.0.0.1","port":)" + secondPort + "}", &second, ""},
        {R"({"ip":"127.0.0.1","port":")" + std::string(hex) + "\"}", &second, ""},  // the window's port rules
        {R"({"port":")" + secondPort + "\"}", &second, ""},
        {R"({"request":"r6","ip":"127.0.0.1","port":9})", nullptr, "127.0.0.1:9 is not one"},
        {R"({"ip":"127.0.0.2"})", nullptr, "127.0.0.2:0 is not one"},
        {R"({"ip":"localhost"})", nullptr, "is not an IPv4 address"},
        {R"({"ip":7})", nullptr, "\"ip\" is not a text"},
        {R"({"port":"abc"})", nullptr, "\"port\": 'abc' is not a port"},
        // Ports the window's rule would wrap onto an allowed one: refused.
        {R"({"ip":"127.0.0.1","port":)" + std::to_string(first.port() + 65536) + "}", nullptr,
         "is not one of 1 to 65535"},
        {R"({"port":")" + std::to_string(second.port() - 65536) + "\"}", nullptr, "is not one of 1 to 65535"},
        {R"({"port":0})", nullptr, "port 0 is not one of 1 to 65535"},
        // A whole number written with a fraction of zero is that number.
        {R"({"port":)" + secondPort + ".0}", &second, ""},
        {R"({"port":)" + secondPort + "e0}", &second, ""},
        {R"({"port":)" + secondPort + ".5}", nullptr, ".5 is not a whole number"},
        {R"({"port":0.0})", nullptr, "port 0 is not one of 1 to 65535"},
        {R"({"port":1e300})", nullptr, "\"port\": "},
        {R"({"port":""})", nullptr, "an empty port"},
        {R"({"port":[1]})", nullptr, "neither a number nor a text"},
        // By name, or by ADDR:PORT in "target".
        {R"({"target":"front"})", &first, ""},
        {R"({"target":"127.0.0.1:)" + secondPort + "\"}", &second, ""},
        {R"({"target":"back"})", nullptr, "'back' is neither the name"},
        {R"({"target":"127.0.0.1:9"})", nullptr, "127.0.0.1:9 is not one"},
        {R"({"target":"front","port":1})", nullptr, "not both"},
        {R"({"target":1})", nullptr, "\"target\" is not a text"},
        {R"(["ip"])", nullptr, "not a JSON object"},
        {"open the door", nullptr, "not a JSON object"},
        {"", nullptr, "not a JSON object"},
    };
    for (const Row& row : rows) {
        const auto result = answer(opener, row.command);
        if (row.error.empty()) {
            // A missing "sent" reads as 0, so a refusal shows up as a failed comparison with the
            // answer printed, not as an exception.
            EXPECT_EQ(result.value("sent", 0), 36) << row.command << " -> " << result.dump();
        } else {
            EXPECT_FALSE(result.contains("sent")) << row.command;
            EXPECT_NE(result.value("error", "").find(row.error), std::string::npos)
                << row.command << " -> " << result.dump();
        }
        // Both catchers are asked for every row, so a datagram at the wrong door is noticed too.
        // Only the one expected to receive gets time to wait; the other is just looked at, which
        // keeps the long table quick.
        const auto atFirst = first.take(row.reached == &first ? 2000ms : 0ms);
        const auto atSecond = second.take(row.reached == &second ? 2000ms : 0ms);
        EXPECT_EQ(atFirst.has_value(), row.reached == &first) << row.command;
        EXPECT_EQ(atSecond.has_value(), row.reached == &second) << row.command;
        if (row.reached) {
            EXPECT_EQ(row.reached == &first ? atFirst.value_or("") : atSecond.value_or(""), frameBytes());
        }
    }
    // Every command is one action in the audit trail, with its result.
    std::vector<journal::Action> actions;
    journal.readActions({}, [&](const journal::Action& a) { actions.push_back(a); });
    // Must stop here on a mismatch: the loop below pairs action i with row i, and a missing action
    // would make it read past the end.
    ASSERT_EQ(actions.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const journal::Action& a = actions[i];
        EXPECT_EQ(a.program, "bridge");
        EXPECT_EQ(a.action, "door-open");
        EXPECT_EQ(a.whoBasis, "sender-given");
        EXPECT_EQ(a.origin, "mqtt client test at mqtt://127.0.0.1:1883");
        EXPECT_EQ(a.result, rows[i].reached ? "sent" : "refused") << rows[i].command;
        // A refusal records no byte count at all, which is different from a count of 0.
        EXPECT_EQ(a.sent, rows[i].reached ? std::optional<int>(36) : std::nullopt) << rows[i].command;
        if (!rows[i].reached) {
            EXPECT_NE(a.detail.find(rows[i].error), std::string::npos) << a.detail;
        }
    }
    EXPECT_EQ(actions[0].who, "r1");
    EXPECT_EQ(actions[0].target, "127.0.0.1:" + firstPort);
    // The command gave neither name nor address; the journal records the target that was chosen
    // for it.
    EXPECT_EQ(actions[0].targetName, "front");
    EXPECT_EQ(actions[1].who, "2");  // not a text: as JSON
    EXPECT_EQ(actions[2].who, "");
    EXPECT_EQ(actions[5].target, "127.0.0.1:9");  // refused, with the target it named
    EXPECT_EQ(actions[5].targetName, "");

    // The request is echoed as it came, whatever it was.
    EXPECT_EQ(answer(opener, R"({"request":"r1"})")["request"], "r1");
    // Refused, as port 9 is not allowed, yet the request comes back, and as the object it was, not
    // as text.
    EXPECT_EQ(answer(opener, R"({"request":{"n":1},"port":9})")["request"]["n"], 1);
    // An empty object is a complete command: it opens the first target, and its datagram is one of
    // the two counted below.
    EXPECT_FALSE(answer(opener, R"({})").contains("request"));
    // The first and the third of these sent, the second did not.
    EXPECT_TRUE(first.take(2000ms).has_value());
    EXPECT_TRUE(first.take(2000ms).has_value());
    EXPECT_FALSE(first.take(0ms).has_value());
}

// A command the broker kept (retained) is answered, never carried out,
// whatever it asks for; the answer still says which request it was.
TEST(DoorOpener, RetainedCommandRefusedWithItsRequest)
{
    Catcher controller;
    door::AllowList allowed;
    allowed.add(door::parseAllowedTarget("127.0.0.1:" + std::to_string(controller.port())));
    ScratchDir dir;
    journal::Journal journal(dir.file("journal.sqlite"));
    bridge::DoorOpener opener(allowed, journal, "test");
    struct Row {
        std::string command;
        nlohmann::json request;  // null: none in the answer
    };
    // The second row asks for a port that is not allowed and the last is not JSON, yet both get
    // the retained refusal. The answer has a "request" only where one could be read from the
    // command.
    for (const Row& row : {Row{R"({"request":"kept"})", "kept"}, Row{R"({"request":{"n":1},"port":1})", {{"n", 1}}},
                           Row{R"({})", nullptr}, Row{"open the door", nullptr}}) {
        // The second argument marks the command as retained.
        const auto result = nlohmann::json::parse(opener.handle(row.command, true));
        EXPECT_NE(result.value("error", "").find("a retained command is not carried out"), std::string::npos)
            << row.command << " -> " << result.dump();
        EXPECT_FALSE(result.contains("sent")) << row.command;
        EXPECT_EQ(result.contains("request"), !row.request.is_null()) << result.dump();
        if (!row.request.is_null()) {
            EXPECT_EQ(result["request"], row.request) << result.dump();
        }
    }
    // One wait for all four commands: a datagram sent by any of them would still be queued at the
    // catcher.
    EXPECT_FALSE(controller.take(200ms).has_value());
}

// A command the journal cannot record is not carried out: nothing on the
// wire, and the answer says why.
TEST(DoorOpener, NothingSentWhenTheJournalCannotRecord)
{
    Catcher controller;
    door::AllowList allowed;
    allowed.add(door::parseAllowedTarget("127.0.0.1:" + std::to_string(controller.port())));
    ScratchDir dir;
    const std::string path = dir.file("journal.sqlite");
    journal::Journal journal(path);
    // Gives up on a locked journal after 50 ms, so the refusal comes quickly and well before the
    // lock is let go.
    journal.setBusyTimeout(50);
    bridge::DoorOpener opener(allowed, journal, "test");
    {
        // Another program holds the journal's write lock.
        JournalLock lock(path);
        const auto result = answer(opener, R"({"request":"r1"})");
        EXPECT_FALSE(result.contains("sent")) << result.dump();
        EXPECT_NE(result.value("error", "").find("not sent: the journal cannot record"), std::string::npos)
            << result.dump();
        EXPECT_FALSE(controller.take(300ms).has_value());
    }
    // The same opener and journal work again once the lock is gone: a failed record blocks its own
    // command, not later ones.
    EXPECT_EQ(answer(opener, R"({"request":"r2"})").value("sent", 0), 36);
    EXPECT_TRUE(controller.take(2000ms).has_value());
}

// Text from outside must not break the log into extra lines or flood it, and a cut must leave
// valid UTF-8.
TEST(DoorOpener, LogExcerptIsOneShortLine)
{
    // 12 bytes before the x's and 2 after, 100014 in all; the excerpt gives this full size, not
    // the size shown.
    const std::string big = "{\"request\":\"" + std::string(100000, 'x') + "\"}";
    const std::string chinese = "门已打开";  // 3 bytes a character
    struct Row {
        std::string text;
        std::size_t max;
        std::string shown;
    };
    // Each control character becomes one space, so CR and tab together leave two. The limit counts
    // bytes and the cut moves back to a character's start: with 4, one character of 3 bytes fits;
    // with 6, two; with 12 the whole text fits and no size is added.
    const std::vector<Row> rows = {
        {"{\"request\":1}", 200, "{\"request\":1}"},
        {"a\nb\r\tc", 200, "a b  c"},
        {big, 200, big.substr(0, 200) + "... (" + std::to_string(big.size()) + " bytes)"},
        {chinese, 4, "门... (12 bytes)"},  // not half of the second character
        {chinese, 6, "门已... (12 bytes)"},
        {chinese, 12, chinese},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(bridge::logExcerpt(row.text, row.max), row.shown);
    }
    // With the limit left to its default, the excerpt still stays short, its ending included.
    EXPECT_LT(bridge::logExcerpt(big).size(), 300u);
}
