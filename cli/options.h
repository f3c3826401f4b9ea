#pragma once

#include "command.h"
#include "entryformat.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Option values that more than one subcommand takes, with their checks: a
// bad value is a usage error (exit 2) found while parsing, said in one line
// that names the flag and what it takes.
namespace cli {

// --format: the names of the formats given, and nothing else. With pcap,
// "pcap" too, which sets *pcap (and leaves format as it is).
CLI::Option* addFormatOption(CLI::App& sub, format::Format& format, bool withCsv, bool* pcap = nullptr);
// --journal PATH: a journal other than the default one.
CLI::Option* addJournalOption(CLI::App& sub, std::string& path);
// Flags that a config file's key = value lines may also give: the ones
// given, in order, as (key, value); a flag that takes no value as "true".
// An empty value is a usage error. Their values go over the file's
// (config::merge).
using SettingFlags = std::vector<std::pair<std::string, CLI::Option*>>;
std::vector<std::pair<std::string, std::string>> givenSettings(const SettingFlags& flags);

// --journal PATH or --no-journal: the journal to write, or none. The
// returned check, called in the subcommand's callback, refuses both at once.
std::function<void()> addJournalChoice(CLI::App& sub, std::string& path, bool& none, const std::string& noneHelp);
// A port as the window's port text takes it ("50000", "$C350", "0xc350", a
// service name), 1 to 65535 only.
CLI::Validator portValidator();
// A whole number from 1 up (--count, --last).
CLI::Validator countValidator();
// A number of seconds above 0 (--seconds).
CLI::Validator secondsValidator();
// Anything but the empty text.
CLI::Validator nonEmptyValidator(const std::string& what);
// An ISO 8601 date or date-time (see wallclock.h).
CLI::Validator timeValidator();
// A number of days, 1 to 36500 (retain-days).
CLI::Validator daysValidator();
// A dotted IPv4 address.
CLI::Validator addressValidator();

// A subcommand that only groups others: given alone, it is bad usage, said
// with what (UTF-8). (CLI11's require_subcommand() would not say what is
// missing.)
void groupOfSubcommands(CLI::App& group, Run& run, const std::string& what);

}  // namespace cli
