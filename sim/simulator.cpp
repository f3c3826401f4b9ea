/*
 * Turns the command line into an Options value and makes the texts and datagrams the simulator
 * prints and sends, keeping no state between calls. ParseOptions fills in the defaults, splits
 * each argument into a name and a value and passes the pair to applyOption, which checks the value
 * and stores it. The first error ends the parse and travels back as text in the result. A received
 * datagram is judged by comparison with a freshly built door-open frame, and DescribeDatagram uses
 * that same test, so the printed description and the decision to answer cannot disagree.
 */
#include "simulator.h"

#include "cp936.h"
#include "frame.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace sim {

namespace {

constexpr std::size_t HexDumpBytes = 16;

std::optional<std::uint32_t> parseAddress(std::string_view text)
{
    std::uint32_t address = 0;
    if (!net::parseDotted(std::string(text), address))
        return std::nullopt;
    return address;
}

// Both bounds are inclusive, and the whole text must be one decimal number. With a range of 1 to
// 65535, "65535" passes, while "80x" (characters left over), "+80" (from_chars takes no plus
// sign), "0" (too low) and a number too big for long all give nullopt.
std::optional<long> parseNumber(std::string_view text, long low, long high)
{
    long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low
        || value > high)
        return std::nullopt;
    return value;
}

// Applies one option that takes a value; the error is empty when it fits.
std::string applyOption(Options& o, std::string_view name, std::string_view value)
{
    const auto bad = [&](const char* what) {
        return "invalid value '" + std::string(value) + "' for " + std::string(name) + ": " + what;
    };
    if (name == "--listen" || name == "--report-to") {
        const auto address = parseAddress(value);
        if (!address)
            return bad("expected an IPv4 address such as 127.0.0.1");
        (name == "--listen" ? o.listen.address : o.reportTo) = *address;
    } else if (name == "--port" || name == "--report-port") {
        // Port 0 makes sense only for listening, where the system then chooses one; a report needs
        // a real destination port.
        const auto port = parseNumber(value, name == "--port" ? 0 : 1, 65535);
        if (!port)
            return bad(name == "--port" ? "expected a port from 0 to 65535"
                                        : "expected a port from 1 to 65535");
        // The two ports are kept differently: the listening port in network byte order inside its
        // endpoint, the report port in host order until an endpoint is built from it.
        if (name == "--port")
            o.listen.port = net::toNetworkPort(static_cast<int>(*port));
        else
            o.reportPort = static_cast<std::uint16_t>(*port);
    } else if (name == "--status") {
        // The lower bound of 1 keeps 0 free to mean that no status is sent. The upper one keeps
        // the wait, at most 86,400,000 ms, within an int.
        const auto seconds = parseNumber(value, 1, MaxStatusSeconds);
        if (!seconds)
            return bad("expected a whole number of seconds from 1 to 86400");
        o.statusSeconds = static_cast<int>(*seconds);
    } else if (name == "--report") {
        o.report = Utf8ToGbk(value);
        if (!o.report)
            return bad("the text cannot be written in GBK");
    } else {
        // ParseOptions lets through only names that takesValue knows, so this is reached only by a
        // name listed there that has no branch here.
        return "unknown option '" + std::string(name) + "'";
    }
    return {};
}

// Has to list the same names as the branches of applyOption: one left out here is refused as
// unknown before applyOption sees it.
bool takesValue(std::string_view name)
{
    return name == "--listen" || name == "--port" || name == "--report-port"
        || name == "--report-to" || name == "--status" || name == "--report";
}

}  // namespace

// When an option is given twice the later value wins, since each one simply overwrites the field.
ParsedOptions ParseOptions(std::span<const std::string_view> args)
{
    ParsedOptions result;
    Options& o = result.options;
    o.listen = {net::loopbackAddress(), net::toNetworkPort(DefaultListenPort)};
    o.reportTo = net::loopbackAddress();
    for (std::size_t i = 0; i < args.size() && result.error.empty(); ++i) {
        std::string_view name = args[i];
        if (name == "-h" || name == "--help") {
            // Parsing goes on after this, so a mistake further along is still reported.
            o.help = true;
            continue;
        }
        // An empty argument ends here too, while a lone "-" passes and is refused below as an
        // unknown option.
        if (!name.starts_with("-")) {
            result.error = "unexpected argument '" + std::string(name) + "'";
            break;
        }
        std::optional<std::string_view> value;
        // Only the first equals sign splits: "--report=a=b" gives the name "--report" and the
        // value "a=b". The value has to be cut out before name is shortened.
        if (const auto eq = name.find('='); eq != std::string_view::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        // Checked before a value is looked for, so an unknown option in last place is called
        // unknown and not short of a value.
        if (!takesValue(name)) {
            result.error = "unknown option '" + std::string(name) + "'";
            break;
        }
        if (!value) {
            if (i + 1 == args.size()) {
                result.error = "option '" + std::string(name) + "' needs a value";
                break;
            }
            // The next argument is taken whatever it looks like: "--report --help" sends the text
            // "--help". Advancing i keeps the loop from reading it again as an option.
            value = args[++i];
        }
        result.error = applyOption(o, name, *value);
    }
    return result;
}

std::string UsageText()
{
    return "Usage: controller-sim [options]\n"
           "Plays a qm-tav-r8 door controller on the network: answers every door-open\n"
           "datagram with a report and prints one line for every datagram it receives.\n"
           "\n"
           "  --listen ADDR       IPv4 address to listen on (default 127.0.0.1;\n"
           "                      0.0.0.0 listens on every address of the machine)\n"
           "  --port PORT         UDP port to listen on (default 65534; 0: any free port)\n"
           "  --report-port PORT  UDP port the reports are sent to (default 50000)\n"
           "  --report-to ADDR    where status datagrams and the --report text go\n"
           "                      (default 127.0.0.1); the answer to a door-open\n"
           "                      datagram always goes to its sender\n"
           "  --status SECONDS    send a status datagram every SECONDS seconds (1 to 86400);\n"
           "                      its first byte is 0xC8, so the program does not show it\n"
           "  --report TEXT       send TEXT once at start as a plain report (sent as GBK)\n"
           "  -h, --help          show this help and exit\n"
           "\n"
           "An option's value may also follow an equals sign: --port=65534.\n"
           "Stops on Ctrl+C or SIGTERM. Exit status: 0 when stopped, 1 when the\n"
           "socket cannot be opened, 2 for a bad command line.\n";
}

bool IsOpenDoorFrame(std::span<const std::uint8_t> datagram)
{
    OpenDoorFrame frame;
    BuildOpenDoorFrame(frame);
    // Lengths count as well, so a datagram that merely begins with the frame does not match.
    return std::ranges::equal(datagram, frame);
}

std::string DescribeDatagram(std::span<const std::uint8_t> datagram)
{
    if (IsOpenDoorFrame(datagram))
        return "door opened";
    std::string text = "unknown datagram, " + std::to_string(datagram.size()) + " bytes";
    // 16 bytes are shown in full; 17 show the first 16 and then " ...". An empty datagram gives
    // "unknown datagram, 0 bytes" with no colon, as the loop does not run.
    const std::size_t shown = std::min(datagram.size(), HexDumpBytes);
    for (std::size_t i = 0; i < shown; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", datagram[i]);
        text += (i == 0 ? ": " : " ");
        text += hex;
    }
    if (datagram.size() > shown)
        text += " ...";
    return text;
}

std::string DoorOpenedReport(std::string_view time)
{
    const std::string utf8 = "门已打开，时间：" + std::string(time);
    // If the text cannot be converted, a plain ASCII report goes out instead, so a door-open frame
    // is answered in either case.
    return Utf8ToGbk(utf8).value_or("door opened " + std::string(time));
}

std::string StatusDatagram(std::string_view time)
{
    // Put together as raw bytes and not passed through Utf8ToGbk, because 0xC8 followed by a blank
    // is not valid UTF-8.
    return "\xC8 status " + std::string(time);
}

// Gives nullopt when the text cannot be converted. The callers differ in what they do then:
// --report refuses the command line, DoorOpenedReport falls back to ASCII.
std::optional<std::string> Utf8ToGbk(std::string_view utf8)
{
    return cp936::fromUtf8Exact(utf8);
}

}  // namespace sim
