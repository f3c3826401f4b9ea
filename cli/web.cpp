#include "web.h"

#include "options.h"
#include "webuser.h"

namespace cli {

void addWeb(CLI::App& app, Run& run)
{
    CLI::App* web = app.add_subcommand("web", "The web face: who may log in to it (web user).");
    groupOfSubcommands(*web, run, "web needs a subcommand: user (see 'qm-tav-r8 web --help')");
    addWebUser(*web, run);
}

}  // namespace cli
