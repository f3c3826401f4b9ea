/*
 * Installs, removes, starts, stops and reports this program's Windows services through the service
 * control manager. addService only sets up the parsing: its callbacks store a closure in run, and
 * the work begins when run is called. install checks the name, the config and the files it names
 * before it changes anything; then it protects the folders, fills them and creates the service.
 * The other commands reach a service through openOurs, which refuses one that does not look like
 * this program's. Errors are thrown as UsageError or std::runtime_error, or returned as the status
 * that fail gives.
 */
#include "service.h"

#include "console.h"
#include "options.h"
#include "serviceconfig.h"
#include "serviceplaces_windows.h"

#ifdef QMTAV_BRIDGE
#include "settings.h"
#endif
#ifdef QMTAV_WEB
#include "users.h"
#include "webservice.h"
#endif

#include <windows.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <system_error>
#include <thread>

namespace cli {

namespace {

namespace fs = std::filesystem;
using winservice::Places;
using winservice::utf16;

constexpr int ExitNotRunning = 3;  // status: stopped (as an LSB init script says it)
// The longest that settle waits for a start or a stop to finish.
constexpr auto ChangeWait = std::chrono::seconds(30);

// The service's name is appended to this both at install and at uninstall, so that the key removed
// is the key made.
const wchar_t* const EventSources = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

// Lets unique_ptr own a handle of the manager or of a service, closed on exceptions too. Closing a
// service's handle neither stops nor removes it, but a service marked for deletion goes only once
// its handles are closed.
struct ServiceCloser {
    void operator()(SC_HANDLE h) const { ::CloseServiceHandle(h); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceCloser>;

std::string utf8(const std::wstring& text) { return utf8Path(fs::path(text)); }

std::string systemText(DWORD error) { return std::system_category().message(static_cast<int>(error)); }

struct Options {
    std::string kind;
    std::string config;
    // Empty when --name is not given; the install callback then fills in the default, which needs
    // kind.
    std::string name;
};

std::string defaultName(const std::string& kind) { return "qm-tav-r8-" + kind; }

// Letters, digits, '-' and '_': a service name, a registry key's and a
// folder's at once.
void checkName(const std::string& name)
{
    // "qm-tav-r8-web" passes; "my service" and "a\b" do not. A backslash would split the registry
    // path that the name is appended to.
    const bool ok = !name.empty() && name.size() <= 64
                    && name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_")
                           == std::string::npos;
    if (!ok)
        throw UsageError("--name: a service name is 1 to 64 letters, digits, '-' and '_': " + name);
}

ServiceHandle openManager(DWORD access)
{
    ServiceHandle manager(::OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) {
        // Read at once, before another system call can overwrite it.
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED)
            throw std::runtime_error("the service control manager refuses: this takes an administrator's prompt "
                                     "(right-click the command prompt, 'Run as administrator')");
        throw std::runtime_error("the service control manager cannot be reached: " + systemText(error));
    }
    return manager;
}

// One of ours: a service that runs this program with --service. Throws
// std::runtime_error for one that is not there or not ours.
ServiceHandle openOurs(const std::string& name, DWORD access)
{
    const ServiceHandle manager = openManager(SC_MANAGER_CONNECT);
    // SERVICE_QUERY_CONFIG is added for the check of the command line below. Otherwise each
    // command asks just for the rights it needs, so that status can ask for fewer than start or
    // uninstall. The service's handle stays valid after manager is closed on return.
    ServiceHandle service(::OpenServiceW(manager.get(), utf16(name).c_str(), access | SERVICE_QUERY_CONFIG));
    if (!service) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SERVICE_DOES_NOT_EXIST)
            throw std::runtime_error("no service named " + name + " is installed");
        if (error == ERROR_ACCESS_DENIED)
            throw std::runtime_error(name + ": access denied: this takes an administrator's prompt");
        throw std::runtime_error(name + ": " + systemText(error));
    }
    // The first call fails by design and gives the size needed. That size covers the structure and
    // the strings it points to, which lie in the same buffer; the extra structure keeps the buffer
    // large enough even if no size came back.
    DWORD size = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<unsigned char> buffer(size + sizeof(QUERY_SERVICE_CONFIGW));
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!::QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &size))
        throw std::runtime_error(name + ": its settings cannot be read: " + systemText(::GetLastError()));
    const std::wstring command = config->lpBinaryPathName ? config->lpBinaryPathName : L"";
    // Matches the command line that install writes, such as "C:\Tools\qm-tav-r8.exe" web --service
    // --config "...". The search is case-sensitive, so a change to the program's name or to the
    // flag there must be made here too, or uninstall, start, stop and status refuse the service.
    if (command.find(L"qm-tav-r8") == std::wstring::npos || command.find(L" --service") == std::wstring::npos)
        throw std::runtime_error(name + " is not a service of qm-tav-r8 (it runs " + utf8(command)
                                 + "); it is left as it is");
    return service;
}

SERVICE_STATUS_PROCESS query(SC_HANDLE service)
{
    SERVICE_STATUS_PROCESS status{};
    DWORD size = 0;
    // SC_STATUS_PROCESS_INFO also gives the process number, which stateText shows for a running
    // service.
    if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                &size))
        throw std::runtime_error("its state cannot be read: " + systemText(::GetLastError()));
    return status;
}

// The state once it is no longer pending (or the wait is over).
SERVICE_STATUS_PROCESS settle(SC_HANDLE service)
{
    // A steady clock, so that setting the system's time neither shortens nor stretches the wait.
    const auto end = std::chrono::steady_clock::now() + ChangeWait;
    SERVICE_STATUS_PROCESS status = query(service);
    // Once the wait is over the pending state is returned as it is, without an error: the callers
    // compare it with the state they want and report a failure themselves.
    while ((status.dwCurrentState == SERVICE_START_PENDING || status.dwCurrentState == SERVICE_STOP_PENDING)
           && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        status = query(service);
    }
    return status;
}

std::string stateText(const SERVICE_STATUS_PROCESS& s)
{
    switch (s.dwCurrentState) {
    case SERVICE_RUNNING:
        return "running (process " + std::to_string(s.dwProcessId) + ")";
    case SERVICE_START_PENDING:
        return "starting";
    case SERVICE_STOP_PENDING:
        return "stopping";
    // Only a stopped service goes on to the exit codes below; they say why it stopped.
    case SERVICE_STOPPED:
        break;
    default:
        return "in state " + std::to_string(s.dwCurrentState);
    }
    // A service that has not been started since Windows came up carries a code of its own, which
    // is no failure.
    if (s.dwWin32ExitCode == NO_ERROR || s.dwWin32ExitCode == ERROR_SERVICE_NEVER_STARTED)
        return "stopped";
    // The service's own exit code means something only when the system's code is
    // ERROR_SERVICE_SPECIFIC_ERROR. With that code, 2 reads as wrong settings and 1 gives
    // "stopped: failed (exit 1)".
    if (s.dwWin32ExitCode != ERROR_SERVICE_SPECIFIC_ERROR)
        return "stopped: " + systemText(s.dwWin32ExitCode);
    if (s.dwServiceSpecificExitCode == ExitUsage)
        return "stopped: its settings are wrong (exit 2)";
    return "stopped: failed (exit " + std::to_string(s.dwServiceSpecificExitCode) + ")";
}

std::wstring programPath()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        // A path that does not fit is cut short and the buffer's full size returned, so only a
        // smaller length means the whole path is there. The buffer grows from 260 to 520, then
        // 1040 characters, and so on.
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

// The given config read and checked as the service will take it; the keys
// whose files are copied; and what a service of this kind adds.
struct Kind {
    std::vector<std::string> fileKeys;
    std::vector<DefaultSetting> defaults;
    config::Values given;
};

Kind readKind(const Options& o, const Places& places)
{
    // Checked first, so that a mistyped path is told as such rather than as a fault in the
    // config's lines.
    if (!fs::is_regular_file(pathFromUtf8(o.config)))
        throw UsageError("--config: no config file at " + o.config);
    Kind kind;
    // Used only if the config has no journal line. The empty copyFrom means there is no file to
    // bring along.
    kind.defaults.push_back({"journal", places.journal, {}});
#ifdef QMTAV_BRIDGE
    if (o.kind == "bridge") {
        try {
            kind.given = bridge::readConfigFile(o.config);
            // The result is dropped: the call is made for its checks, so that a wrong config is
            // refused now rather than when the service starts. The lines themselves are kept as
            // read, for serviceSettings to rewrite.
            bridge::makeSettings({}, kind.given);
        } catch (const bridge::SettingsError& e) {
            throw UsageError(e.what());
        }
        // A new setting whose value is a file must be added here. Otherwise its path is passed on
        // as written, and the service's account may be unable to read the file there.
        kind.fileKeys = {"password-file", "ca-file"};
        return kind;
    }
#endif
#ifdef QMTAV_WEB
    if (o.kind == "web") {
        web::WebSettings settings;
        try {
            kind.given = web::readWebConfig(o.config);
            settings = web::makeWebSettings({}, kind.given);
        } catch (const web::WebSettingsError& e) {
            throw UsageError(e.what());
        }
        // The users file is settled here, under the installing user's account, and not left to the
        // service to look up.
        const std::string users = settings.usersPath.empty() ? web::Users::defaultPath() : settings.usersPath;
        // A missing file counts as an empty one, so both lead to the same advice.
        if (web::Users::load(users, web::Users::IfMissing::Empty).all().empty())
            throw UsageError("no users in " + users + ": add one first with 'qm-tav-r8 web user add NAME' "
                             "(or name a users file in the config), then install");
        kind.fileKeys = {"users", "tls-cert", "tls-key"};
        // Where the config names no users file, the one just checked is copied to "users" in the
        // settings folder and a line for it added. Where it does, the "users" key above has the
        // named file copied instead.
        kind.defaults.push_back({"users", places.settings / L"users", pathFromUtf8(users)});
        return kind;
    }
#endif
    // Reached for a kind whose support is not built in, since the command line admits only bridge
    // and web.
    throw UsageError("service install: " + o.kind + " cannot run as a service in this build");
}

void copyFile(const fs::path& from, const fs::path& to)
{
    // Read and written anew, so that the copy takes the settings folder's
    // access list rather than the original's.
    std::ifstream in(from, std::ios::binary);
    if (!in)
        throw std::runtime_error("the config names " + utf8Path(from) + ", which cannot be read");
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    // Closed before the test, so that a failure to write out what was still buffered is seen too.
    out.close();
    if (!out)
        throw std::runtime_error(utf8Path(to) + ": cannot be written");
}

void registerEventSource(const std::wstring& name)
{
    HKEY key = nullptr;
    const std::wstring path = std::wstring(EventSources) + name;
    // Opens the key if it is there already, so one left by an earlier install is reused. The
    // registry calls return their error themselves; GetLastError plays no part here.
    LSTATUS error = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                                      nullptr);
    if (error == ERROR_SUCCESS) {
        // EventCreate.exe's messages show each event's one text as it is.
        const std::wstring messages = L"%SystemRoot%\\System32\\EventCreate.exe";
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        // REG_EXPAND_SZ has %SystemRoot% filled in by whoever reads the value. The size is in
        // bytes and counts the closing null: 37 characters give (37 + 1) * 2 = 76.
        error = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                                 reinterpret_cast<const BYTE*>(messages.c_str()),
                                 static_cast<DWORD>((messages.size() + 1) * sizeof(wchar_t)));
        // The first error is kept and the key closed in either case, before the one test below
        // reports it.
        if (error == ERROR_SUCCESS)
            error = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types),
                                     sizeof types);
        ::RegCloseKey(key);
    }
    if (error != ERROR_SUCCESS)
        throw std::runtime_error("the event log's source cannot be registered: " + systemText(error));
}

// What makes it a service that runs for months: a description, restarts
// after a failure (not after a settings error, which it reports as
// stopped), and a SID of its own for the access lists.
void configure(SC_HANDLE service, const std::string& kind)
{
    std::wstring description = kind == "bridge"
                                   ? L"qm-tav-r8 bridge: publishes the door controllers' reports to an MQTT broker"
                                   : L"qm-tav-r8 web: the door controllers' reports and the door on a web page";
    // The structure takes a pointer to writable text and does not own it, so description must live
    // until the loop below is done.
    SERVICE_DESCRIPTIONW text{description.data()};
    // Delays in milliseconds for the first, second and third failure; the last one, 60 s, serves
    // for later failures too. By default Windows acts on these only when the process ends without
    // having reported that it stopped.
    SC_ACTION restarts[] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 10000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW actions{};
    // In seconds: after a day without a failure the count starts again at the 5 s delay.
    actions.dwResetPeriod = 24 * 60 * 60;
    actions.cActions = 3;
    actions.lpsaActions = restarts;
    // Puts the service's SID in its process's token, so that access lists can name this one
    // service rather than everything that runs as LocalService. Unrestricted means that the token
    // is not otherwise narrowed.
    SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
    const struct {
        DWORD level;
        void* value;
        const char* what;
    } settings[] = {{SERVICE_CONFIG_DESCRIPTION, &text, "its description"},
                    {SERVICE_CONFIG_FAILURE_ACTIONS, &actions, "its restarts after a failure"},
                    {SERVICE_CONFIG_SERVICE_SID_INFO, &sid, "a SID of its own"}};
    // The first setting refused ends the loop with an exception, on which install removes the
    // service again.
    for (const auto& setting : settings) {
        if (::ChangeServiceConfig2W(service, setting.level, setting.value))
            continue;
        const DWORD error = ::GetLastError();
        // A system that has no such setting (Wine has no SIDs of services)
        // runs the service all the same: said, not refused.
        if (error == ERROR_INVALID_LEVEL && setting.level == SERVICE_CONFIG_SERVICE_SID_INFO) {
            printError("warning: this system gives the service no SID of its own; its folders name it all the same");
            continue;
        }
        throw std::runtime_error(std::string("the service cannot be given ") + setting.what + ": " + systemText(error));
    }
}

void protectFolders(const Places& places, const std::wstring& name)
{
    // The SID follows from the name, so the folders can name the service before it exists.
    const std::vector<unsigned char> sid = winservice::serviceSid(name);
    try {
        // Read before the folder gets its new list, because dataAcl takes the old one into
        // account. before has to stay alive during that call, which is handed only its pointer.
        const winservice::Acl before = winservice::folderAcl(places.data);
        winservice::protectFolder(places.data, winservice::dataAcl(sid.data(), before.get()).get());
        winservice::protectFolder(places.settings, winservice::settingsAcl(sid.data()).get());
    } catch (const std::system_error& e) {
        throw std::runtime_error(utf8Path(places.data) + ": its folders cannot be made: " + e.code().message());
    }
}

int install(const Options& o)
{
    // Comes first because the folders' and registry's paths are built from the name.
    checkName(o.name);
    const std::wstring name = utf16(o.name);
    const Places places = winservice::places(name);
    // Before the manager is opened, so that a wrong config is reported even at a prompt without
    // administrator's rights.
    const Kind kind = readKind(o, places);
    // Asks for the right to create a service now, so that a prompt without it fails before any
    // folder or file is touched.
    const ServiceHandle manager = openManager(SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE);
    // Found before anything is written; otherwise the new files would overwrite the settings of
    // the service that has this name.
    if (ServiceHandle there{::OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_STATUS)})
        return fail("a service named " + o.name + " is installed already: remove it first ('qm-tav-r8 service "
                    "uninstall " + o.name + "') or give another --name");
    const fs::path configPath = places.settings / utf16(o.kind + ".conf");
    ServiceSettings settings;
    try {
        settings = serviceSettings(kind.given, kind.fileKeys, places.settings, kind.defaults,
                                   "Installed by 'qm-tav-r8 service install " + o.kind + "' from " + o.config
                                       + "; the service " + o.name + " reads it at its start.");
    } catch (const config::SettingsError& e) {
        throw UsageError(e.what());
    }
    // All the files are looked for before the first folder is made, so a missing one leaves
    // nothing half installed.
    for (const CopiedFile& copy : settings.copies)
        if (!fs::is_regular_file(copy.from))
            throw UsageError("the config names " + utf8Path(copy.from) + ", which is not there");

    // Must come before the copies and the config: files made in the folder take its access list as
    // they are created.
    protectFolders(places, name);
    for (const CopiedFile& copy : settings.copies)
        copyFile(copy.from, copy.to);
    {
        // Written before the service is created, so that a registered service has its config in
        // place.
        std::ofstream out(configPath, std::ios::binary | std::ios::trunc);
        out << settings.text;
        out.close();
        if (!out)
            return fail(utf8Path(configPath) + ": cannot be written");
    }

    // Both paths are quoted because they may hold spaces, as under C:\Program Files; unquoted,
    // Windows would split the command there. The " --service" is what openOurs later knows the
    // service by.
    const std::wstring command = L"\"" + programPath() + L"\" " + utf16(o.kind) + L" --service --config \""
                                 + configPath.wstring() + L"\"";
    const std::wstring display = L"qm-tav-r8 " + utf16(o.kind) + L" (" + name + L")";
    // Automatic start applies from the next start of Windows; the service is not started here.
    const ServiceHandle service(::CreateServiceW(manager.get(), name.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                                 command.c_str(), nullptr, nullptr, nullptr,
                                                 L"NT AUTHORITY\\LocalService", L""));
    if (!service)
        return fail("the service cannot be made: " + systemText(::GetLastError()));
    // A service that could not be fully set up is deleted again, so that install can be repeated
    // under the same name. The folders and files stay and are overwritten then. The exception goes
    // on as it came.
    try {
        configure(service.get(), o.kind);
        registerEventSource(name);
    } catch (const std::runtime_error&) {
        ::DeleteService(service.get());
        throw;
    }
    printLine("installed the service " + o.name + ": qm-tav-r8 " + o.kind + ", started with Windows, as NT "
              "AUTHORITY\\LocalService (NT SERVICE\\" + o.name + ")");
    printLine("  settings: " + utf8Path(configPath) + " (the administrators and the service only)");
    printLine("  journal:  " + utf8Path(places.journal) + " (unless the settings name another)");
    printLine("  log:      " + utf8Path(places.log) + ", and the event log (Application, source " + o.name + ")");
    printLine("start it now with: qm-tav-r8 service start " + o.name);
    return ExitSuccess;
}

int uninstall(const std::string& name)
{
    const ServiceHandle service = openOurs(name, DELETE | SERVICE_QUERY_STATUS);
    // A running service would only be marked for deletion and linger until it ended. A start or
    // stop still under way is refused as well.
    if (query(service.get()).dwCurrentState != SERVICE_STOPPED)
        return fail(name + " is running: stop it first with 'qm-tav-r8 service stop " + name + "'");
    // The service disappears once its handles are closed, this one on return. The event source is
    // removed only after this succeeds, so a refused removal leaves the service able to log.
    if (!::DeleteService(service.get()))
        return fail(name + ": cannot be removed: " + systemText(::GetLastError()));
    ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(EventSources) + utf16(name)).c_str());
    const Places places = winservice::places(utf16(name));
    printLine("removed the service " + name + "; its data is left where it was: " + utf8Path(places.data)
              + " (the journal, " + name + ".log) and " + utf8Path(places.settings)
              + " (its settings). Delete them by hand once they are no longer needed.");
    return ExitSuccess;
}

int start(const std::string& name)
{
    const ServiceHandle service = openOurs(name, SERVICE_START | SERVICE_QUERY_STATUS);
    if (!::StartServiceW(service.get(), 0, nullptr)) {
        const DWORD error = ::GetLastError();
        // A service that runs already is no failure: the state read below shows it running and the
        // command succeeds.
        if (error != ERROR_SERVICE_ALREADY_RUNNING)
            return fail(name + ": cannot be started: " + systemText(error));
    }
    // StartServiceW returns while the service is still starting, so the outcome is known only
    // after the wait. One still "starting" after 30 s counts as not started.
    const SERVICE_STATUS_PROCESS status = settle(service.get());
    printLine(name + ": " + stateText(status));
    if (status.dwCurrentState == SERVICE_RUNNING)
        return ExitSuccess;
    return fail(name + " did not start; its log says why: " + utf8Path(winservice::places(utf16(name)).log));
}

int stop(const std::string& name)
{
    const ServiceHandle service = openOurs(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
    SERVICE_STATUS ignored{};
    if (!::ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored)) {
        const DWORD error = ::GetLastError();
        // Stopping a stopped service succeeds: the state read below is then "stopped".
        if (error != ERROR_SERVICE_NOT_ACTIVE)
            return fail(name + ": cannot be stopped: " + systemText(error));
    }
    const SERVICE_STATUS_PROCESS status = settle(service.get());
    printLine(name + ": " + stateText(status));
    // A service still "stopping" when the wait ends gives a failure status, though its stop goes
    // on.
    return status.dwCurrentState == SERVICE_STOPPED ? ExitSuccess : ExitFailure;
}

// "after 5 s, 10 s, then 60 s", as the manager keeps them; empty where it
// keeps none.
std::string restartsText(SC_HANDLE service)
{
    // Asked from the manager rather than taken from the delays set at install, so that a later
    // change by an administrator shows. As in openOurs, the first call only gives the size.
    DWORD size = 0;
    ::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size + sizeof(SERVICE_FAILURE_ACTIONSW));
    auto* actions = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    if (!::QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &size))
        return {};
    std::string text;
    for (DWORD i = 0; i < actions->cActions; ++i) {
        if (actions->lpsaActions[i].Type != SC_ACTION_RESTART)
            continue;
        // Delays of 5000, 10000 and 60000 ms give "after 5 s, 10 s, then 60 s". With no restart
        // among the actions the text stays empty, and status leaves the line out.
        text += text.empty() ? "after " : (i + 1 == actions->cActions ? ", then " : ", ");
        text += std::to_string(actions->lpsaActions[i].Delay / 1000) + " s";
    }
    return text;
}

int status(const std::string& name)
{
    const ServiceHandle service = openOurs(name, SERVICE_QUERY_STATUS);
    // Taken once, without waiting: a service still starting is shown as "starting" and gives exit
    // 3.
    const SERVICE_STATUS_PROCESS status = query(service.get());
    printLine(name + ": " + stateText(status));
    if (const std::string restarts = restartsText(service.get()); !restarts.empty())
        printLine("  restarted after a failure (not after a settings error): " + restarts);
    printLine("  log: " + utf8Path(winservice::places(utf16(name)).log));
    return status.dwCurrentState == SERVICE_RUNNING ? ExitSuccess : ExitNotRunning;
}

}  // namespace

void addService(CLI::App& app, Run& run)
{
    CLI::App* group = app.add_subcommand(
        "service", "Windows services: the bridge or the web page run by Windows, from its start, restarted after a "
                   "failure (from an administrator's prompt)");
    groupOfSubcommands(*group, run, "service: say install, uninstall, start, stop or status");

    // Shared with the callbacks because the parser writes into these fields after addService has
    // returned. run is held by reference and must outlive the parse.
    auto o = std::make_shared<Options>();
    CLI::App* add = group->add_subcommand(
        "install", "Registers KIND (bridge or web) as a service that runs 'qm-tav-r8 KIND --service' as NT "
                   "AUTHORITY\\LocalService, started with Windows; its settings (the config and the files it names, "
                   "copied), journal and log under %ProgramData%\\qm-tav-r8");
    add->add_option("KIND", o->kind, "bridge or web")->required()->check(CLI::IsMember({"bridge", "web"}));
    add->add_option("--config", o->config, "The config file (key = value lines, the flags' names)")
        ->required()
        ->check(nonEmptyValidator("path"))
        ->option_text("FILE");
    add->add_option("--name", o->name, "The service's name (default qm-tav-r8-KIND)")->option_text("NAME");
    // The default name is made here because KIND is known only once the line is parsed.
    add->callback([o, &run] {
        if (o->name.empty())
            o->name = defaultName(o->kind);
        run = [o] { return install(*o); };
    });

    struct Named {
        const char* command;
        const char* help;
        int (*act)(const std::string&);
    };
    // The three commands that change a service and the one that reports it take the same single
    // argument, so one loop sets them all up.
    for (const Named& n : {Named{"uninstall", "Removes the service, once stopped; its data is left", uninstall},
                           Named{"start", "Starts the service and waits until it runs", start},
                           Named{"stop", "Stops the service as Ctrl+C stops the program, and waits until it has",
                                 stop},
                           Named{"status", "Whether the service runs (exit 0) or not (exit 3), and its log",
                                 status}}) {
        // A string for each subcommand, kept alive by its callback and by the closure in run.
        auto name = std::make_shared<std::string>();
        CLI::App* sub = group->add_subcommand(n.command, n.help);
        sub->add_option("NAME", *name, "The service's name (qm-tav-r8-bridge, qm-tav-r8-web, or the --name given)")
            ->required();
        // act is copied out of n, since the table it stands in is gone when the loop ends, long
        // before the callback runs.
        sub->callback([name, act = n.act, &run] { run = [name, act] { return act(*name); }; });
    }
}

}  // namespace cli
