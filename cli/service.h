#pragma once

#include "command.h"
#include "stopsignal.h"

#include <functional>

// Windows services: qm-tav-r8 service install|uninstall|start|stop|status
// (servicecontrol_windows.cpp), and bridge or web run by the service
// control manager with --service (servicehost_windows.cpp). Windows only;
// on Linux the units in packaging/ do this.
namespace cli {

#ifdef _WIN32
void addService(CLI::App& app, Run& run);

// --service on bridge and web.
CLI::Option* addServiceFlag(CLI::App& sub, bool& service);

// Runs body as the service that the service control manager started this
// program for: its stop and the system's shutdown are body's stop, and what
// it prints goes to the service's log file and the event log. The exit
// status is body's; a failure (1) that no stop asked for ends the process
// without saying "stopped", so that the manager restarts the service, while
// a settings error (2) is said and left stopped.
int runService(const std::function<int(net::StopSignal&)>& body);
#endif

// A face's run until it is stopped: by Ctrl+C or SIGTERM, or, where service
// is set (Windows: --service), as the service above.
inline int runUntilStopped([[maybe_unused]] bool service, const std::function<int(net::StopSignal&)>& body)
{
#ifdef _WIN32
    if (service)
        return runService(body);
#endif
    net::StopSignal stop;
    return body(stop);
}

}  // namespace cli
