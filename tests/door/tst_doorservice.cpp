// The door-open command of the command line and the bridge: which targets a
// command may reach, and the send over a client the caller keeps. Sends only
// to 127.0.0.1, to a socket of the test's own.

#include "catcher.h"
#include "check.h"
#include "doorservice.h"
#include "frame.h"
#include "inttext.h"
#include "socket.h"

#include <string>
#include <vector>

namespace {

// A refused text becomes a default Target, so callers compare its text or address and need no
// check of the optional.
door::Target target(const char* text)
{
    return door::parseTarget(text).value_or(door::Target{});
}

void parsesTargets()
{
    CHECK_EQ(target("127.0.0.1:65534").text(), "127.0.0.1:65534");
    CHECK_EQ(target("10.1.2.3:1").text(), "10.1.2.3:1");
    for (const char* bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:-1", "127.0.0.1:+5",
                            "127.0.0.1: 5", "0.0.0.0:65534", "localhost:65534", "127.1:65534", "127.0.0.01:5",
                            ":65534", "127.0.0.1:$FFFE", "127.0.0.1:0x10", ""})
        CHECK_EQ(std::string(bad) + (door::parseTarget(bad) ? " taken" : " refused"), std::string(bad) + " refused");
}

// The window's port texts, 1 to 65535 only: nothing is wrapped onto
// another port.
void parsesPorts()
{
    struct Row {
        const char* text;
        const char* parsed;  // the port, or the start of the refusal
    };
    // Hex is taken after $, 0x or x: $FFFE is 65534 and x1F is 16 + 15 = 31. $10000 is 65536, one
    // too many, and its refusal quotes the text as typed. A space is accepted before the digits
    // but not after them.
    for (const Row& row : {Row{"65534", "65534"}, Row{"$FFFE", "65534"}, Row{"0xfffe", "65534"},
                           Row{"x1F", "31"}, Row{" 80", "80"}, Row{"1", "1"}, Row{"65535", "65535"},
                           Row{"0", "port 0 is not one of 1 to 65535"},
                           Row{"65536", "port 65536 is not one of 1 to 65535"},
                           Row{"70000", "port 70000 is not one of 1 to 65535"},
                           Row{"-5", "port -5 is not one of 1 to 65535"},
                           Row{"$10000", "port $10000 is not one of 1 to 65535"},
                           Row{"abc", "'abc' is not a port"}, Row{"12 ", "'12 ' is not a port"},
                           Row{"", "an empty port"}}) {
        std::string parsed;
        try {
            parsed = std::to_string(door::parsePort(row.text));
        } catch (const door::PortError& e) {
            parsed = e.what();
        }
        // Compares only as many characters as the row expects, so a refusal may go on after the
        // given start. The row's own text stands on both sides to show which row failed.
        CHECK_EQ(std::string(row.text) + " -> " + parsed.substr(0, std::string(row.parsed).size()),
                 std::string(row.text) + " -> " + row.parsed);
    }
}

void choosesAmongTheAllowed()
{
    door::AllowList list;
    for (const char* text : {"10.0.0.1:1000", "10.0.0.1:2000", "10.0.0.2:3000", "10.0.0.1:1000"})
        list.add(target(text));
    CHECK_EQ(std::to_string(list.targets().size()), "3");  // the repeat is one target

    // The port 1 is there only because parseTarget insists on one; just the address is used.
    const std::uint32_t first = target("10.0.0.1:1").address;
    const std::uint32_t second = target("10.0.0.2:1").address;
    const std::uint32_t other = target("10.0.0.9:1").address;
    struct Row {
        std::optional<std::uint32_t> address;
        std::optional<int> port;
        const char* chosen;
        bool allowed;
    };
    for (const Row& row : {Row{{}, {}, "10.0.0.1:1000", true},          // nothing named: the first
                           Row{second, {}, "10.0.0.2:3000", true},       // an address: its first port
                           Row{first, {}, "10.0.0.1:1000", true},
                           Row{{}, 2000, "10.0.0.1:2000", true},         // a port: the first address
                           Row{first, 3000, "10.0.0.1:3000", false},     // a pair nobody allowed
                           Row{other, {}, "10.0.0.9:0", false},          // an address not on the list
                           Row{{}, 9, "10.0.0.1:9", false}}) {
        const door::Target chosen = list.choose(row.address, row.port);
        CHECK_EQ(chosen.text() + (list.allows(chosen) ? " allowed" : " refused"),
                 std::string(row.chosen) + (row.allowed ? " allowed" : " refused"));
    }
}

// Named targets as the bridge and the web page take them: a name of
// letters, digits, _ and -, at most 32; one name a target, one target a name.
void namesTargets()
{
    struct Row {
        const char* text;
        const char* parsed;  // NamedTarget::text(), or "refused"
    };
    // The long name is 26 letters and 6 digits, exactly the 32 allowed; one more digit makes 33. A
    // target without a name is accepted and its text has no equals sign, but an equals sign with
    // nothing before it is refused.
    for (const Row& row : {Row{"front=10.0.0.5:65534", "front=10.0.0.5:65534"}, Row{"10.0.0.5:1", "10.0.0.5:1"},
                           Row{"Gate_2-B=10.0.0.5:1", "Gate_2-B=10.0.0.5:1"},
                           Row{"abcdefghijklmnopqrstuvwxyz012345=10.0.0.5:1", "abcdefghijklmnopqrstuvwxyz012345=10.0.0.5:1"},
                           Row{"abcdefghijklmnopqrstuvwxyz0123456=10.0.0.5:1", "refused"},  // 33
                           Row{"=10.0.0.5:1", "refused"}, Row{"a b=10.0.0.5:1", "refused"},
                           Row{"a.b=10.0.0.5:1", "refused"}, Row{"门=10.0.0.5:1", "refused"},
                           Row{"a=b=10.0.0.5:1", "refused"}, Row{"front=10.0.0.5", "refused"},
                           Row{"front=", "refused"}}) {
        const auto named = door::parseNamedTarget(row.text);
        CHECK_EQ(std::string(row.text) + " -> " + (named ? named->text() : "refused"),
                 std::string(row.text) + " -> " + row.parsed);
    }

    door::AllowList list;
    list.add(door::parseAllowedTarget("front=10.0.0.5:65534"));
    list.add(door::parseAllowedTarget("10.0.0.6:65534"));
    // Repeating the same name with the same target is no clash: nothing is thrown and the count
    // stays at 2.
    list.add(door::parseAllowedTarget("front=10.0.0.5:65534"));  // a repeat
    CHECK_EQ(std::to_string(list.targets().size()), "2");
    CHECK_EQ(list.named("front").value_or(door::Target{}).text(), "10.0.0.5:65534");
    // A target added without a name cannot be looked up by its address text, nor by the empty
    // name, although nameOf answers with an empty text for it.
    CHECK(!list.named("10.0.0.6:65534"));
    CHECK(!list.named(""));
    CHECK_EQ(list.nameOf(target("10.0.0.5:65534")), "front");
    CHECK_EQ(list.nameOf(target("10.0.0.6:65534")), "");
    // In order: a name already used for another target, a second name for a named target, that
    // target again without its name, and a name for a target listed without one.
    for (const char* clash : {"front=10.0.0.7:1", "back=10.0.0.5:65534", "10.0.0.5:65534", "side=10.0.0.6:65534"}) {
        std::string why = "taken";
        try {
            list.add(door::parseAllowedTarget(clash));
        } catch (const door::AllowError& e) {
            why = e.what();
        }
        CHECK_EQ(std::string(clash) + (why == "taken" ? " taken" : " refused"), std::string(clash) + " refused");
    }
    // The refused additions left the list as it was.
    CHECK_EQ(std::to_string(list.targets().size()), "2");
}

void sendsOverTheCallersClient()
{
    Catcher catcher;
    TUdpSocket client;
    const std::string port = std::to_string(catcher.port());
    // The two start out different, so the comparison of ports below cannot hold merely because
    // neither was filled in.
    int firstFrom = 0, secondFrom = -1;
    const door::SendResult result = door::openDoor(client, "127.0.0.1", port);
    CHECK(result.ok());
    CHECK_EQ(std::to_string(result.sent), "36");
    CHECK(catcher.take(firstFrom) == frameBytes());
    // The same client, kept open: the second datagram leaves from the same port.
    CHECK(door::openDoor(client, "127.0.0.1", port).ok());
    CHECK(catcher.take(secondFrom) == frameBytes());
    CHECK_EQ(std::to_string(secondFrom), std::to_string(firstFrom));
    // openDoor leaves the client open after sending; closing it is up to the caller.
    CHECK(client.Active());
}

void saysWhichStepFailed()
{
    struct Row {
        const char* host;
        const char* port;
        TUdpSocket::Step step;
        int error;
    };
    for (const Row& row : {Row{"127.0.0.256", "5000", TUdpSocket::Step::Resolving, TUdpSocket::HostNotFound},
                           Row{"127.0.0.1", "0", TUdpSocket::Step::Connecting, 10049},
                           Row{"0.0.0.0", "5000", TUdpSocket::Step::Connecting, 10049}}) {
        // A new client for each row, so no state of an earlier failure carries over.
        TUdpSocket client;
        const door::SendResult result = door::openDoor(client, row.host, row.port);
        const std::string name = std::string(row.host) + " port " + row.port + ": ";
        // A failed send reports -1 bytes, which keeps it apart from a count of 0.
        CHECK_EQ(name + std::to_string(result.sent), name + "-1");
        CHECK(!result.ok());
        CHECK_EQ(name + std::to_string(static_cast<int>(result.failedStep)),
                 name + std::to_string(static_cast<int>(row.step)));
        CHECK_EQ(name + std::to_string(result.error), name + std::to_string(row.error));
    }
    // A port text that is no number is reported by an exception, whereas port 0 above comes back
    // as a failed step in the result. Callers that pass on typed text have to handle both.
    TUdpSocket client;
    bool threw = false;
    try {
        door::openDoor(client, "127.0.0.1", "abc");
    } catch (const EConvertError&) {
        threw = true;
    }
    CHECK(threw);
}

}  // namespace

int main()
{
    parsesTargets();
    parsesPorts();
    choosesAmongTheAllowed();
    namesTargets();
    sendsOverTheCallersClient();
    saysWhichStepFailed();
    std::printf("%s\n", checkFailures() == 0 ? "all passed" : "FAILED");
    // The exit status follows the count of failed checks, so a script can tell the outcome without
    // reading the output.
    return checkFailures() == 0 ? 0 : 1;
}
