#pragma once

#include "command.h"
#include "stopsignal.h"

#include <functional>

// Windows services: qm-tav-r8 service install|uninstall|start|stop|status
// (servicecontrol_windows.cpp), and bridge or web run by the service
// control manager with --service (servicehost_windows.cpp). Windows only;
// on Linux the units in packaging/ do this.
namespace cli {

// A face's run once its settings are read, until stop; and what reads them
// first (throwing UsageError for a wrong one) and gives that run.
using StoppableRun = std::function<int(net::StopSignal&)>;
using PreparedRun = std::function<StoppableRun()>;

#ifdef _WIN32
void addService(CLI::App& app, Run& run);

// --service on bridge and web.
CLI::Option* addServiceFlag(CLI::App& sub, bool& service);

// Runs the face as the service that the service control manager started
// this program for: the settings read while it is "starting", so that a
// wrong one fails the start; then "running", the manager's stop and the
// system's shutdown being the run's stop, and what it prints going to the
// service's log file and the event log. The exit status is the run's; a
// failure (1) that no stop asked for ends the process without saying
// "stopped", so that the manager restarts the service, while a settings
// error (2) is said and left stopped.
int runService(const PreparedRun& prepare);
#endif

// A face's run until it is stopped: by Ctrl+C or SIGTERM, or, where service
// is set (Windows: --service), as the service above.
inline int runUntilStopped([[maybe_unused]] bool service, const PreparedRun& prepare)
{
#ifdef _WIN32
    if (service)
        return runService(prepare);
#endif
    const StoppableRun run = prepare();
    net::StopSignal stop;
    return run(stop);
}

}  // namespace cli
