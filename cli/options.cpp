/*
 * Builds the option checks and option groups that subcommands share. A validator returns an empty
 * text to accept a value, or a one-line message to refuse it, which CLI11 turns into a parse
 * error. The validators judge a value without changing it and drop what they parsed, so whoever
 * uses the value converts it again. What one value cannot show is checked later, in the
 * subcommand's callback or when run is called: two flags that clash, an empty setting, a group
 * given without a subcommand.
 */
#include "options.h"

#include "doorservice.h"
#include "keyvalue.h"
#include "socket.h"
#include "wallclock.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace cli {

CLI::Option* addFormatOption(CLI::App& sub, format::Format& format, bool withCsv, bool* pcap)
{
    std::map<std::string, format::Format> names{{"text", format::Format::Text}, {"jsonl", format::Format::Jsonl}};
    if (withCsv)
        names.emplace("csv", format::Format::Csv);
    // With csv and pcap the refusal lists "text, csv, jsonl or pcap"; with neither it says "text
    // or jsonl".
    const std::string others =
        withCsv ? (pcap ? "csv, jsonl or pcap" : "csv or jsonl") : (pcap ? "jsonl or pcap" : "jsonl");
    const std::string list = (withCsv || pcap ? "text, " : "text or ") + others;
    // The names only (CLI11's own mapping would take the numbers behind them too).
    const CLI::Validator byName(
        [names, list, pcap](std::string& text) -> std::string {
            if (names.contains(text) || (pcap && text == "pcap"))
                return {};
            return "'" + text + "' is not a format: give " + list;
        },
        "");
    // Runs on a text that byName has accepted, so a name not found here can only be "pcap": *pcap
    // turns true and format keeps its value. Another name sets *pcap to false. Both are written
    // during the parse and must outlive this call; names is copied because it does not.
    const auto take = [&format, names, pcap](const std::string& text) {
        if (pcap)
            *pcap = text == "pcap";
        if (const auto found = names.find(text); found != names.end())
            format = found->second;
    };
    const std::string help = "text (the default)" + std::string(withCsv || pcap ? ", " : " or ") + others;
    return sub.add_option_function<std::string>("--format", take, help)
        ->check(byName)
        ->option_text(withCsv ? (pcap ? "text|csv|jsonl|pcap" : "text|csv|jsonl") : "text|jsonl");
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
    return sub.add_option("--journal", path, "The journal's file (default: " + fallback + ")")
        ->check(nonEmptyValidator("path: leave --journal out for the default journal"))
        ->option_text("PATH");
}

std::function<void()> addJournalChoice(CLI::App& sub, std::string& path, bool& none, const std::string& noneHelp)
{
    CLI::Option* pathOption = addJournalOption(sub, path);
    CLI::Option* noneOption = sub.add_flag("--no-journal", none, noneHelp + " (not with --journal)");
    // Checked here rather than by CLI11's excludes(), whose note breaks the help's lines.
    return [pathOption, noneOption] {
        // count() tells what was typed, whatever path and none hold by now. The two options belong
        // to sub, which must still exist when this check is called.
        if (pathOption->count() > 0 && noneOption->count() > 0)
            throw CLI::ValidationError("--no-journal", "keeps no journal: --journal cannot be given with it");
    };
}

CLI::Validator portValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                door::parsePort(text);
            } catch (const door::PortError& e) {
                return e.what();
            }
            return {};
        },
        "");
}

CLI::Validator countValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Digits only, so a sign, a space or a point is refused. "007" passes and "000" does
            // not, having no digit above 0. At most 18 digits, leading zeros included, keep the
            // value within a signed 64-bit integer.
            const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            if (digits && text.find_first_not_of('0') != std::string::npos && text.size() <= 18)
                return {};
            return "'" + text + "' is not a whole number from 1 up";
        },
        "");
}

CLI::Validator secondsValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The characters are checked first because strtod also takes "inf", "1e5", hex and
            // leading spaces.
            const bool plain = !text.empty() && text.find_first_not_of("0123456789.") == std::string::npos;
            char* end = nullptr;
            const double seconds = plain ? std::strtod(text.c_str(), &end) : 0;
            // "1.2.3" has the right characters, but strtod stops after "1.2", short of the text's
            // end. So many digits that the value overflows give infinity, which isfinite refuses.
            if (plain && end == text.c_str() + text.size() && std::isfinite(seconds) && seconds > 0)
                return {};
            return "'" + text + "' is not a number of seconds above 0 (such as 5 or 0.5)";
        },
        "");
}

CLI::Validator nonEmptyValidator(const std::string& what)
{
    return CLI::Validator(
        [what](std::string& text) -> std::string { return text.empty() ? "an empty " + what : std::string(); }, "");
}

CLI::Validator daysValidator()
{
    return CLI::Validator(
        [](std::string& text) -> std::string {
            try {
                // Called for its exception alone: the number is dropped, and the message below
                // replaces the exception's own.
                config::parseDays("", text);
                return {};
            } catch (const config::SettingsError&) {
                return "'" + text + "' is not a whole number of days from 1 to 36500";
            }
        },
        "");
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

std::vector<std::pair<std::string, std::string>> givenSettings(const SettingFlags& flags)
{
    std::vector<std::pair<std::string, std::string>> given;
    // The order is that of flags, not of the command line; an option given twice yields two pairs
    // with the same key, in the order typed.
    for (const auto& [name, option] : flags)
        for (const std::string& value : option->results()) {
            const bool flag = option->get_expected_max() == 0;
            if (value.empty() && !flag)
                throw UsageError("--" + name + ": an empty value; leave the flag out for the default");
            given.emplace_back(name, flag ? "true" : value);
        }
    return given;
}

void groupOfSubcommands(CLI::App& group, Run& run, const std::string& what)
{
    // None is allowed here so that the parse succeeds and the callback below can say what is
    // missing.
    group.require_subcommand(0, 1);
    group.callback([&run, &group, what] {
        // The error is thrown when run is called, not during the parse. what is copied, since the
        // closure outlives this call.
        if (group.get_subcommands().empty())
            run = [what]() -> int { throw UsageError(what); };
    });
}

}  // namespace cli
