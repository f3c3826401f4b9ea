/*
 * Registers the web subcommand and, when it is chosen, serves the web page until stopped. Parsing
 * only fills a shared Options and leaves a closure in run; the config file is read and merged with
 * the flags later, when that closure runs. The resulting settings are then handed to the server
 * together with a stop signal. Errors take two ways out: wrong settings become a UsageError, while
 * failures of the port, server, journal or users file become an exit code through fail.
 */
#include "web.h"

#include "console.h"
#include "options.h"
#include "service.h"
#include "stopsignal.h"
#include "webuser.h"

#include "httpserver.h"
#include "journal.h"
#include "recorder.h"
#include "users.h"
#include "webservice.h"

#include <memory>
#include <string>

namespace cli {

namespace {

struct Options {
    // Empty means that there is no config file and the flags alone count.
    std::string config;
    // Pairs of a flag's name and its CLI11 option. The options belong to the web subcommand, so
    // these pointers must not be used after it is gone.
    SettingFlags flags;
    bool service = false;  // run by the Windows service control manager
};

// The settings from the flags over the config file. Throws UsageError.
web::WebSettings settingsOf(const Options& o)
{
    try {
        const web::WebValues file = o.config.empty() ? web::WebValues() : web::readWebConfig(o.config);
        return web::makeWebSettings(givenSettings(o.flags), file);
    } catch (const web::WebSettingsError& e) {
        throw UsageError(e.what());
    }
}

// A WebSettingsError can still come up here, after settingsOf has succeeded, and is turned into a
// UsageError just as it is there.
int runWeb(const web::WebSettings& settings, net::StopSignal& stop)
{
    try {
        return web::runWeb(settings, stop, [](const std::string& line) { printError("web: " + line); });
    } catch (const web::WebSettingsError& e) {
        throw UsageError(e.what());
    } catch (const report::BindError& e) {
        return fail("UDP port " + std::to_string(e.port()) + " cannot be listened on: " + net::errorMessage(e.error()));
    } catch (const web::ServerError& e) {
        return fail(e.what());
    } catch (const journal::JournalError& e) {
        return fail(e.what());
    } catch (const web::UsersError& e) {
        return fail(e.what());
    }
}

}  // namespace

void addWeb(CLI::App& app, Run& run)
{
    auto o = std::make_shared<Options>();
    CLI::App* web = app.add_subcommand(
        "web", "Serves the web page: live reports, history and export, the controllers seen and the door, behind a "
               "login (web user adds the users). Settings from --config FILE (key = value lines, the flags' names), "
               "a flag overriding it.");
    // Records the option under its name without the dashes, so "listen" is added as --listen. It
    // binds no variable: the value stays in the option until settingsOf asks for it.
    auto flag = [&](const char* name, const char* value, const char* help) {
        CLI::Option* option = web->add_option(std::string("--") + name)->description(help)->option_text(value);
        o->flags.emplace_back(name, option);
        return option;
    };
    auto toggle = [&](const char* name, const char* help) {
        CLI::Option* option = web->add_flag(std::string("--") + name)->description(help);
        o->flags.emplace_back(name, option);
    };
    flag("listen", "ADDR:PORT", "Where to serve (default 127.0.0.1:8080; [IPv6]:PORT); another address than this "
                                "machine's own needs TLS, or --allow-plain-http");
    flag("port", "PORT", "The UDP port the controllers report to (default 50000), as listen --port takes it")
        ->check(portValidator());
    toggle("no-listen", "No report port: shows what another program (the bridge, listen) writes into the journal");
    flag("journal", "PATH", "The journal (default: the same as listen's)");
    flag("users", "FILE", "The users file (default: as web user's)");
    flag("sessions", "FILE", "Where the logged-in sessions are kept across restarts (default: beside the users "
                             "file, <users>.sessions), for a users file in a folder the server may not write");
    flag("retain-days", "N", "Deletes the journal's rows older than N days, at the start and once a day (never those "
                             "the bridge has not published); default: keeps them")
        ->check(daysValidator());
    flag("audit-retain-days", "N", "The same for the actions (door-opens, logins); default: keeps them")
        ->check(daysValidator());
    // With extra arguments off, one --allow-door-open takes one value and leaves the next word
    // alone; TakeAll keeps the values of all repeats instead of refusing the second.
    flag("allow-door-open", "[NAME=]ADDR:PORT", "A controller the page's door button may reach, with a name; repeat "
                                                "for more")
        ->allow_extra_args(false)
        ->take_all()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    flag("tls-cert", "FILE", "The server's certificate (PEM; the chain may follow), for HTTPS");
    flag("tls-key", "FILE", "Its private key (PEM)");
    flag("server-name", "NAME", "A host name the page is reached by (the address it serves is always one); repeat "
                                "for more")
        ->allow_extra_args(false)
        ->take_all()
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    toggle("allow-plain-http", "Serve another address than this machine's own without TLS (passwords in the clear)");
    web->add_option("--config", o->config, "A config file: key = value lines with the flags' names")
        ->check(nonEmptyValidator("path"))
        ->option_text("FILE");
#ifdef _WIN32
    addServiceFlag(*web, o->service);
#endif
    // No subcommand means serving; one means managing the users.
    web->require_subcommand(0, 1);
    addWebUser(*web, run);
    web->callback([o, &run, web] {
        // Without this test, 'web user list' could have its own run replaced by the server's.
        if (web->get_subcommands().empty())
            run = [o] {
                // The settings are made when the outer lambda is called, before there is anything
                // to stop, so a wrong setting throws there and not while serving. The inner lambda
                // keeps its own copy of them.
                return runUntilStopped(o->service, [o]() -> StoppableRun {
                    return [settings = settingsOf(*o)](net::StopSignal& stop) { return runWeb(settings, stop); };
                });
            };
    });
}

}  // namespace cli
