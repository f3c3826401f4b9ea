#include "options.h"

#include "inttext.h"
#include "socket.h"
#include "wallclock.h"

#include <map>

namespace cli {

CLI::Option* addFormatOption(CLI::App& sub, format::Format& format, bool withCsv)
{
    std::map<std::string, format::Format> names{{"text", format::Format::Text}, {"jsonl", format::Format::Jsonl}};
    if (withCsv)
        names.emplace("csv", format::Format::Csv);
    return sub.add_option("--format", format, withCsv ? "text (the default), csv or jsonl" : "text (the default) or jsonl")
        ->transform(CLI::CheckedTransformer(names))
        ->option_text(withCsv ? "text|csv|jsonl" : "text|jsonl");
}

CLI::Option* addJournalOption(CLI::App& sub, std::string& path)
{
    // Help is built before any subcommand runs: a system with no folder for
    // the journal still gets it, and the reason.
    std::string fallback;
    try {
        fallback = journal::Journal::defaultPath();
    } catch (const journal::JournalError& e) {
        fallback = std::string("none here: ") + e.what();
    }
    return sub.add_option("--journal", path, "The journal's file (default: " + fallback + ")")->option_text("PATH");
}

CLI::Validator portValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                const std::int32_t port = StrToInt(text);
                if (port >= 1 && port <= 65535)
                    return {};
            } catch (const EConvertError&) {
                return "'" + text + "' is not a valid integer value";
            }
            return "port " + text + " is not one of 1 to 65535";
        },
        "PORT");
}

CLI::Validator timeValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            const wallclock::ParsedTime parsed = wallclock::parseTime(text);
            if (parsed.status == wallclock::ParsedTime::Ok)
                return {};
            if (parsed.status == wallclock::ParsedTime::OutOfRange)
                return "'" + text + "' is outside the times this program can show: " + wallclock::rangeText();
            return "'" + text + "' is not a date (2026-12-16) or a date and time (2026-12-16T15:04:05, "
                   "with an optional offset such as +08:00)";
        },
        "TIME");
}

CLI::Validator addressValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            std::uint32_t address = 0;
            if (net::parseDotted(text, address))
                return {};
            return "'" + text + "' is not a dotted IPv4 address";
        },
        "ADDR");
}

}  // namespace cli
