/*
 * Runs one prepared command as a Windows service. runService hands serviceMain to the service
 * control manager's dispatcher and blocks there; serviceMain, on a thread of its own, registers
 * control as the handler, prepares the command, runs it and reports its states through setState.
 * The manager's requests reach control on the dispatcher's thread, so the two meet in the global
 * host, whose mutex guards the handover of the stop signal. The exit status travels back to
 * runService in host.status.
 */
#include "service.h"

#include "console.h"
#include "logfile.h"
#include "serviceplaces_windows.h"
#include "stopsignal.h"
#include "version.h"

#include <windows.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace cli {

namespace {

// The event log's lines, under the source that service install registered
// (with EventCreate.exe's messages: each id shows its one text as it is).
constexpr DWORD EventInformation = 1;
constexpr DWORD EventError = 3;

// How long the manager is told a start or a stop may take.
constexpr DWORD WaitHintMs = 20000;

// The service's log: the file beside the journal and the event log.
class ServiceLog {
public:
    explicit ServiceLog(const std::wstring& name)
        : source_(::RegisterEventSourceW(nullptr, name.c_str()))
    {
        std::error_code ignored;
        const winservice::Places places = winservice::places(name);
        // Where the data folder is missing or cannot be examined, file_ stays empty and the lines
        // go to the event log alone.
        if (std::filesystem::is_directory(places.data, ignored))
            file_.emplace(places.log);
    }
    ~ServiceLog()
    {
        if (source_)
            ::DeregisterEventSource(source_);
    }
    ServiceLog(const ServiceLog&) = delete;
    ServiceLog& operator=(const ServiceLog&) = delete;

    void write(const std::string& line, bool error = false)
    {
        if (file_)
            file_->write(line);
        if (!source_)
            return;
        const std::wstring text = winservice::utf16(line);
        // The array holds only a pointer, so text has to live until ReportEventW returns.
        const wchar_t* strings[] = {text.c_str()};
        ::ReportEventW(source_, error ? EVENTLOG_ERROR_TYPE : EVENTLOG_INFORMATION_TYPE, 0,
                       error ? EventError : EventInformation, nullptr, 1, 0, strings, nullptr);
    }

private:
    HANDLE source_;
    std::optional<LogFile> file_;
};

// The one service this process runs.
struct Host {
    const PreparedRun* prepare = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    // Grows with each pending report, which the manager takes as progress: a start sends 1, a
    // later stop 2.
    DWORD checkPoint = 0;
    std::mutex mutex;  // stop and stopAsked, from the manager's thread
    net::StopSignal* stop = nullptr;
    bool stopAsked = false;
    bool ended = false;  // "stopped" said: nothing more to the manager
    // Holds a failure until serviceMain gets to its end, so leaving early does not read as
    // success.
    int status = ExitFailure;
};
Host host;

void setState(DWORD state, int exitStatus = ExitSuccess)
{
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    // The manager reads the specific code only beside ERROR_SERVICE_SPECIFIC_ERROR: an exit status
    // of 2 arrives as specific code 2, not as Windows error 2.
    if (exitStatus != ExitSuccess) {
        s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
        s.dwServiceSpecificExitCode = static_cast<DWORD>(exitStatus);
    }
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    s.dwCheckPoint = pending ? ++host.checkPoint : 0;
    s.dwWaitHint = pending ? WaitHintMs : 0;
    ::SetServiceStatus(host.handle, &s);
}

DWORD WINAPI control(DWORD code, DWORD, void*, void*)
{
    switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
        // The lock keeps the signal alive during request(): it lives on serviceMain's stack, and
        // serviceMain clears host.stop under this mutex before it goes.
        const std::lock_guard lock(host.mutex);
        host.stopAsked = true;
        if (!host.ended)
            setState(SERVICE_STOP_PENDING);
        if (host.stop)
            host.stop->request();
        return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The order of the tests follows serviceMain: the last text is left for the case in which it ends
// the process without reporting SERVICE_STOPPED.
std::string endText(int status, bool stopAsked)
{
    if (status == ExitSuccess)
        return "stopped";
    if (status == ExitUsage)
        return "stopped: the settings are wrong (exit 2), so it is not restarted; mend them and start it again";
    if (stopAsked)
        return "stopped, with a failure (exit " + std::to_string(status) + ")";
    return "failed (exit " + std::to_string(status) + "); the service control manager restarts it";
}

void WINAPI serviceMain(DWORD argc, wchar_t** argv)
{
    const std::wstring name = argc > 0 && argv[0] ? argv[0] : L"";
    host.handle = ::RegisterServiceCtrlHandlerExW(name.c_str(), control, nullptr);
    if (!host.handle)
        return;
    setState(SERVICE_START_PENDING);
    ServiceLog log(name);
    // The sink refers to the local log, so it is taken out again before serviceMain returns.
    setErrorSink([&log](std::string_view line) { log.write(std::string(line)); });
    log.write("starting: " + versionText());
    StoppableRun run;
    int status = statusOf([&run] {
        run = (*host.prepare)();
        return ExitSuccess;
    });
    bool stopAsked = false;
    if (run) {
        // The manager's stop and the system's shutdown only: a service
        // also gets the console's events, a user's log-off among them.
        net::StopSignal stop(false);
        {
            // Publishing the signal and reading stopAsked under one lock loses no stop: control
            // either finds the signal or has left stopAsked set. In the second case RUNNING is not
            // reported, since it would follow STOP_PENDING.
            const std::lock_guard lock(host.mutex);
            host.stop = &stop;
            if (host.stopAsked)
                stop.request();
            else
                setState(SERVICE_RUNNING);
        }
        status = statusOf([&] { return run(stop); });
        const std::lock_guard lock(host.mutex);
        host.stop = nullptr;
        stopAsked = host.stopAsked;
    }
    host.status = status;
    log.write(endText(status, stopAsked), status != ExitSuccess);
    setErrorSink({});
    if (status != ExitSuccess && status != ExitUsage && !stopAsked) {
        // No "stopped": to the manager the service ended on its own, which
        // its restart actions are for.
        ::ExitProcess(static_cast<UINT>(status));
    }
    const std::lock_guard lock(host.mutex);
    // Set under the same lock as the last report, so that a late stop cannot send STOP_PENDING
    // after SERVICE_STOPPED.
    host.ended = true;
    setState(SERVICE_STOPPED, status);
}

}  // namespace

CLI::Option* addServiceFlag(CLI::App& sub, bool& service)
{
    return sub.add_flag("--service", service,
                        "Run as the Windows service that 'service install' registered (the service control manager "
                        "gives this flag, not a user)");
}

int runService(const PreparedRun& prepare)
{
    host.prepare = &prepare;
    wchar_t noName[] = L"";
    SERVICE_TABLE_ENTRYW table[] = {{noName, serviceMain}, {nullptr, nullptr}};
    if (!::StartServiceCtrlDispatcherW(table)) {
        // The error of a process that the manager did not start, as from a console: wrong usage,
        // not a failure of the service.
        if (::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)
            throw UsageError("--service is for the service control manager, which gives it to a service that "
                             "'qm-tav-r8 service install' registered; run without it in a console");
        return fail("the service control manager cannot be reached (error " + std::to_string(::GetLastError()) + ")");
    }
    return host.status;
}

}  // namespace cli
