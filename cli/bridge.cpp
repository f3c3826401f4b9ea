/*
 * Runs the MQTT bridge as a command, with settings merged from flags and an optional config file.
 * addBridge declares the flags and defers everything else: settingsOf builds the settings first,
 * then runBridge creates the bridge and the retainer and turns the expected failures into an exit
 * code. With the agent setting on, runWithLibrary puts the controller library beside the bridge
 * and feeds its texts in through a log thread. The stop signal passed down ends the run in both
 * cases.
 */
#include "bridge.h"

#include "agentlogthread.h"
#include "console.h"
#include "options.h"
#include "service.h"
#include "controllerlibrary.h"
#include "loadedlibrary.h"
#include "servicesession.h"
#include "stopsignal.h"
#include "wallclock.h"

#include "mqttbridge.h"
#include "recorder.h"
#include "retainer.h"
#include "settings.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace cli {

namespace {

// The flags as given; only the ones given count (over the config file).
struct Options {
    std::string config;
    // Flag names paired with the parser's own option objects, so these are of use only after
    // parsing and while the parser exists.
    SettingFlags flags;
    bool service = false;  // run by the Windows service control manager
};

// --agent: the controller library loaded as agent loads it, its service
// started; every text it returns or pushes journaled and published, in the
// order it came. The stop's answer is journaled after the broker has been
// told "offline": it goes out with the next run.
int runWithLibrary(bridge::MqttBridge& bridge, const net::StopSignal& stop)
{
    // The order of these locals matters: they are destroyed from the last to the first, so the
    // session and the library go before the log thread they post to, and the loaded library goes
    // last.
    const LoadedLibrary loaded;
    std::atomic<bool> journalFailed = false;
    AgentLogThread texts([&](const AgentText& text) {
        try {
            bridge.libraryText(text.text, text.timeMs);
        } catch (const journal::JournalError& e) {
            // exchange returns the old value, so the first failure alone is printed. Later texts
            // are still handed to the bridge, and each may succeed again.
            if (!journalFailed.exchange(true))
                printError(e.what());
        }
    });
    ControllerLibrary library(loaded.entries(), AgentCallback, [&texts] { texts.flush(); });
    // Only queues the answer, stamped with the present time; unlike agent run, it does not wait
    // until the text has been handled.
    ServiceSession service(library, [&texts](const std::string& answer) { texts.post({wallclock::nowMs(), answer}); });
    // Blocks for the whole run; the service is stopped after the bridge has ended.
    const int status = bridge.run(stop);
    service.stop();
    // A journal failure wins over the bridge's own status, even when that was success.
    return journalFailed ? ExitFailure : status;
}

// The settings from the flags over the config file. Throws UsageError, and
// std::runtime_error for a file that cannot be read.
bridge::Settings settingsOf(const Options& o)
{
    try {
        // Without --config the file's values are empty, and makeSettings works from the flags
        // alone.
        const config::Values given = givenSettings(o.flags);
        const config::Values file = o.config.empty() ? config::Values() : bridge::readConfigFile(o.config);
        return bridge::makeSettings(given, file);
    } catch (const bridge::SettingsFileError& e) {
        throw std::runtime_error(e.what());
    } catch (const bridge::SettingsError& e) {
        throw UsageError(e.what());
    }
}

int runBridge(const bridge::Settings& settings, net::StopSignal& stop)
{
    // Covers construction as well as the run. Exceptions of other types pass through to the
    // caller.
    try {
        const auto log = [](const std::string& line) { printError("bridge: " + line); };
        bridge::MqttBridge bridge(settings, log);
        // Not used by name again, but it must be a named object: it lives until the run below has
        // returned, and is destroyed before the bridge.
        const journal::Retainer retainer(
            settings.journalPath.empty() ? journal::Journal::defaultPath() : settings.journalPath,
            {settings.retainDays, settings.auditRetainDays}, log);
        if (!settings.agent)
            return bridge.run(stop);
        return runWithLibrary(bridge, stop);
    } catch (const report::BindError& e) {
        return fail("UDP port " + std::to_string(e.port()) + " cannot be listened on: " + net::errorMessage(e.error()));
    } catch (const journal::JournalError& e) {
        return fail(e.what());
    } catch (const LibraryLoadError& e) {
        return fail(e.what());
    }
}

}  // namespace

void addBridge(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* sub = app.add_subcommand(
        "bridge", "Publishes every report to an MQTT broker (at least once, from the journal, in order), keeps "
                  "the broker told whether it runs, and, only when allowed, opens doors on the broker's command. "
                  "Settings from --config FILE (key = value lines, the flags' names), a flag overriding it.");
    // Adds an option bound to no variable and records it under its name, so that the flags given
    // can later be told from those left out. The option is returned so that checks can be chained
    // to it.
    auto flag = [&](const char* name, const char* value, const char* help) {
        CLI::Option* option = sub->add_option(std::string("--") + name)->description(help)->option_text(value);
        o->flags.emplace_back(name, option);
        return option;
    };
    flag("broker", "URL", "mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883, TLS); required here or in the config");
    flag("client-id", "ID", "The client id at the broker (default qm-tav-r8-bridge-<host name>)");
    flag("username", "NAME", "The user name at the broker");
    flag("password-file", "FILE", "A file whose first line is the password (never on the command line)");
    flag("ca-file", "FILE", "The certificate authorities (PEM) that the broker's certificate is checked against "
                            "(default: the system's; required on Windows)");
    flag("topic", "PREFIX", "The topic prefix (default qm-tav-r8/<host name>)");
    flag("port", "PORT", "The UDP port the controllers report to (default 50000), as listen --port takes it")
        ->check(portValidator());
    flag("journal", "PATH", "The journal (default: the same as listen's)");
    flag("retain-days", "N", "Deletes the rows older than N days, at the start and once a day (never those not "
                             "published yet); default: keeps them")
        ->check(daysValidator());
    flag("audit-retain-days", "N", "The same for the actions (door-opens); default: keeps them")->check(daysValidator());
    flag("publish", "own|all", "own (the default): only what this bridge receives and journals; all: every row "
                               "of the journal, what listen or another program writes to it too");
    // Each occurrence takes one value and all are kept, where the parser would by default refuse a
    // repeated single-value option.
    flag("allow-door-open", "[NAME=]ADDR:PORT", "A controller that the broker's door-open command may reach, "
                                                "with a name a command may give (letters, digits, _ and -, at "
                                                "most 32); repeat for more. Without it the command is off")
        ->allow_extra_args(false)
        ->take_all()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* agent = sub->add_flag("--agent")->description(
        "Also load the controller library, start its service and publish its texts");
    // Listed with the others, so the setting can come from the flag or from the config file.
    o->flags.emplace_back("agent", agent);
    // Kept out of the flags list: it says where settings are read from and is not one itself.
    sub->add_option("--config", o->config, "A config file: key = value lines with the flags' names")
        ->check(nonEmptyValidator("path"))
        ->option_text("FILE");
#ifdef _WIN32
    addServiceFlag(*sub, o->service);
#endif
    sub->callback([o, &run] {
        run = [o] {
            // Two steps: the outer lambda reads the settings, and the one it returns owns them and
            // runs the bridge. Bad settings therefore surface before a bridge exists.
            return runUntilStopped(o->service, [o]() -> StoppableRun {
                return [settings = settingsOf(*o)](net::StopSignal& stop) { return runBridge(settings, stop); };
            });
        };
    });
}

}  // namespace cli
