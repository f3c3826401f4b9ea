// qm-tav-r8: the controller's sample program as a console program, for
// scripts. main() only parses the command line and runs the subcommand that
// it names; each subcommand lives in a file pair of its own.

#include "agent.h"
#include "audit.h"
#include "command.h"
#ifdef QMTAV_BRIDGE
#include "bridge.h"
#endif
#include "console.h"
#include "cp936.h"
#include "events.h"
#include "listen.h"
#include "opendoor.h"
#include "service.h"
#include "upkeep.h"
#include "version.h"
#ifdef QMTAV_WEB
#include "web.h"
#endif

#include <algorithm>
#include <string>
#include <vector>

namespace {

// CLI11's messages may span lines; a usage error is one line.
int usageError(const std::string& message)
{
    cli::printError(message);
    return cli::ExitUsage;
}

}  // namespace

int main(int argc, char* argv[])
{
    cli::setUpOutput();
    CLI::App app{"The qm-tav-r8 door controller's sample program for the command line: opens the door, "
                 "listens for the controllers' reports and keeps them in a journal.",
                 std::string(cli::ProgramName)};
    // Wide enough for the longest option and its value ("--allow-door-open [NAME=]ADDR:PORT").
    app.get_formatter()->column_width(38);
    app.set_version_flag("--version", cli::versionText(), "Prints the version and the Git commit built from");
    app.require_subcommand(1);
    app.fallthrough(false);
    // On Windows too, "/" starts a path (journal backup /backups/j.sqlite),
    // never an option: options are --name everywhere. Set before the
    // subcommands are added, which take it over.
    app.allow_windows_style_options(false);

    cli::Run run;
    cli::addOpenDoor(app, run);
    cli::addListen(app, run);
    cli::addEvents(app, run);
    cli::addAudit(app, run);
    cli::addJournal(app, run);
    // ---- further subcommands: addAgent(app, run) and addBridge(app, run) go here ----
    cli::addAgent(app, run);
#ifdef QMTAV_BRIDGE
    cli::addBridge(app, run);
#endif
#ifdef QMTAV_WEB
    cli::addWeb(app, run);
#endif
#ifdef _WIN32
    cli::addService(app, run);
#endif

    // UTF-8 whatever the system's code page (Windows); CLI11 takes them last first.
    const std::vector<std::string> arguments = cp936::utf8Arguments(argc, argv);
    std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::RequiredError& e) {
        // A first word that names no subcommand: say that, not "required".
        // (A subcommand that lacks a value of its own says which.)
        if (!arguments.empty() && app.get_subcommands().empty())
            return usageError((arguments.front().starts_with("-") ? "unknown option '" : "unknown subcommand '")
                              + arguments.front() + "'");
        return usageError(e.what());
    } catch (const CLI::ParseError& e) {
        return usageError(e.what());
    }
    if (!run)
        return usageError("no subcommand given; try '" + std::string(cli::ProgramName) + " --help'");
    return cli::finishOutput(cli::statusOf(run));
}
