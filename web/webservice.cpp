/*
 * Turns flags and config values into checked settings and runs the web face with them until it is
 * stopped or fails. The settings half folds merged key and value pairs into one WebSettings and
 * reports what it refuses as WebSettingsError. The running half opens the journal, builds the
 * server and the site, then splits the work over two threads: the calling one serves HTTP, while
 * the follower waits on reports, the users folder and timeouts. The two share the site, the stop
 * signal and the failed flag, so the follower is joined before anything it uses is stopped or
 * destroyed.
 */
#include "webservice.h"

#include "folderwatch.h"
#include "httpserver.h"
#include "journal.h"
#include "keyvalue.h"
#include "livefeed.h"
#include "recorder.h"
#include "retainer.h"
#include "site.h"
#include "socket.h"
#include "stopsignal.h"
#include "users.h"
#include "wallclock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace web {

namespace {

// How often the users file is looked at where its folder cannot be watched,
// and the journal when another program writes it.
constexpr int ReviewEveryMs = 2000;
constexpr int PollJournalEveryMs = 600;
// The longest sleep otherwise: an hour, so that a clock set back does not
// keep a session past its end for long.
constexpr int LongestSleepMs = 60 * 60 * 1000;
// A stream that catches up gets its next rows this soon.
constexpr int CatchUpMs = 50;

bool isLoopback(const std::string& address)
{
    std::uint32_t v4 = 0;  // network byte order: the first byte first
    if (net::parseDotted(address, v4))
        return reinterpret_cast<const unsigned char*>(&v4)[0] == 127;
    return address == "::1";
}

std::string hostText(const std::string& address, int port)
{
    // A colon can only come from an IPv6 literal here, and brackets keep its colons apart from the
    // port's: "::1" and 8080 give "[::1]:8080".
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// "ADDR:PORT", "[V6]:PORT".
void parseListen(const std::string& text, WebSettings& settings)
{
    // The last colon splits off the port, so "[::1]:8080" yields "[::1]", then "::1" without its
    // brackets. With no colon the address stays empty, ok is false, and the port is not parsed at
    // all.
    const std::size_t colon = text.rfind(':');
    std::string address = colon == std::string::npos ? std::string() : text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    std::uint32_t v4 = 0;
    const bool ok = !address.empty() && (net::parseDotted(address, v4) || address.find(':') != std::string::npos);
    int port = 0;
    try {
        port = ok ? door::parsePort(text.substr(colon + 1)) : 0;
    } catch (const door::PortError&) {
    }
    // A PortError leaves port at 0, so it ends in this same message. The digit check refuses other
    // characters in the port text even where parsePort() returned a number.
    if (!ok || port == 0 || text.substr(colon + 1).find_first_not_of("0123456789") != std::string::npos)
        throw WebSettingsError("listen '" + text + "': give ADDR:PORT, an IPv4 address (or [IPv6]) and a port from 1 "
                               "to 65535");
    settings.listenAddress = address;
    settings.listenPort = port;
}

// A new setting needs its name here for the config file and a branch in makeWebSettings(), which
// throws for a key it has no branch for.
const std::vector<std::string>& keys()
{
    static const std::vector<std::string> k = {"listen", "port", "journal", "users", "sessions", "allow-door-open", "tls-cert",
                                               "tls-key", "server-name", "allow-plain-http", "no-listen",
                                               "retain-days", "audit-retain-days"};
    return k;
}

// How long the follower may sleep: not at all while a stream catches up,
// and never past the next session's end.
int followerTimeout(bool catchingUp, bool noListen, bool watching, Site& site)
{
    if (catchingUp)
        return CatchUpMs;
    // PollJournalEveryMs is below ReviewEveryMs, so it also serves an unwatched users folder: with
    // no other wake-ups at 600, 1200, 1800 and 2400 ms, the fourth passes the 2000 ms mark and
    // reviews.
    std::int64_t timeout = noListen ? PollJournalEveryMs : watching ? LongestSleepMs : ReviewEveryMs;
    // The extra millisecond makes the wake-up fall after the end, so that the follower's test of
    // end against now holds. An end 5000 ms away gives 5001; one already past is clamped to 0, and
    // one beyond the timeout leaves it as it is.
    if (const std::optional<std::int64_t> end = site.nextSessionEndMs())
        timeout = std::clamp<std::int64_t>(*end - wallclock::nowMs() + 1, 0, timeout);
    return static_cast<int>(timeout);
}

}  // namespace

WebValues readWebConfig(const std::string& path)
{
    try {
        return config::readFile(path, keys(), {});
    } catch (const std::exception& e) {
        // Any failure to read becomes a WebSettingsError, so a caller has one type to catch for
        // bad settings.
        throw WebSettingsError(e.what());
    }
}

WebSettings makeWebSettings(const WebValues& flags, const WebValues& file)
{
    WebSettings settings;
    for (const auto& [key, value] : config::merge(flags, file)) {
        // An empty path in WebSettings stands for the default, so an empty value would pass
        // unnoticed as "not given".
        if (value.empty())
            throw WebSettingsError(key + ": an empty value; leave it out for the default");
        if (key == "listen") {
            parseListen(value, settings);
        } else if (key == "port") {
            try {
                settings.reportPort = door::parsePort(value);
            } catch (const door::PortError& e) {
                throw WebSettingsError(std::string("port: ") + e.what());
            }
        } else if (key == "journal") {
            settings.journalPath = value;
        } else if (key == "retain-days" || key == "audit-retain-days") {
            try {
                (key == "retain-days" ? settings.retainDays : settings.auditRetainDays) = config::parseDays(key, value);
            } catch (const config::SettingsError& e) {
                throw WebSettingsError(e.what());
            }
        } else if (key == "users") {
            settings.usersPath = value;
        } else if (key == "sessions") {
            settings.sessionsPath = value;
        } else if (key == "allow-door-open") {
            try {
                // Doors, like server names, add up over repeated keys; the other settings keep the
                // last value seen.
                settings.doors.add(door::parseAllowedTarget(value));
            } catch (const door::AllowError& e) {
                throw WebSettingsError(std::string("allow-door-open ") + e.what());
            }
        } else if (key == "tls-cert") {
            settings.tlsCertificate = value;
        } else if (key == "tls-key") {
            settings.tlsKey = value;
        } else if (key == "server-name") {
            // The colon is refused because allowedHosts() appends the port itself; this rules out
            // IPv6 literals too.
            if (value.find_first_of(" /:@[]") != std::string::npos)
                throw WebSettingsError("server-name '" + value + "': a host name, without a port or a scheme");
            settings.serverNames.push_back(value);
        } else if (key == "allow-plain-http") {
            settings.allowPlainHttp = config::parseSwitch(key, value);
        } else if (key == "no-listen") {
            settings.noListen = config::parseSwitch(key, value);
        } else {
            throw WebSettingsError("unknown setting '" + key + "'");
        }
    }
    if (settings.tlsCertificate.empty() != settings.tlsKey.empty())
        throw WebSettingsError("give tls-cert and tls-key together");
    if (settings.tlsCertificate.empty() && !isLoopback(settings.listenAddress) && !settings.allowPlainHttp)
        throw WebSettingsError("listen " + hostText(settings.listenAddress, settings.listenPort) +
                               ": not this machine only, and without TLS passwords would cross the network in the "
                               "clear: give --tls-cert and --tls-key, or --allow-plain-http if you must");
    return settings;
}

std::vector<std::string> allowedHosts(const WebSettings& settings, int port)
{
    // The listen address must stay first: runWeb() logs the front entry as the site's URL.
    std::vector<std::string> hosts = {hostText(settings.listenAddress, port)};
    if (isLoopback(settings.listenAddress))
        hosts.push_back("localhost:" + std::to_string(port));
    for (const std::string& name : settings.serverNames) {
        // Both forms are needed, as browsers leave the port out of Host when it is the scheme's
        // default. For example.org and 8080 the entries are "example.org" and "example.org:8080".
        hosts.push_back(name);
        hosts.push_back(name + ":" + std::to_string(port));
    }
    return hosts;
}

int runWeb(const WebSettings& settings, const net::StopSignal& stop, const std::function<void(const std::string&)>& log)
{
    const std::string usersPath = settings.usersPath.empty() ? Users::defaultPath() : settings.usersPath;
    // IfMissing::Empty gives a missing file and one without users the same message. The users read
    // here are dropped; the site gets the path.
    if (Users::load(usersPath, Users::IfMissing::Empty).all().empty())
        throw WebSettingsError("no users in " + usersPath + ": there is no default password; add one with "
                               "qm-tav-r8 web user add NAME --role admin");
    const std::string journalPath = settings.journalPath.empty() ? journal::Journal::defaultPath()
                                                                 : settings.journalPath;
    journal::Journal writer(journalPath);  // made here where there is none
    // Opened after writer, which makes the journal where there is none; a read-only open relies on
    // it being there.
    journal::Journal reader(journalPath, journal::Journal::Open::ReadOnly);
    LiveFeed feed(journalPath);
    net::WakeUp rows;
    const journal::Retainer retainer(journalPath, {settings.retainDays, settings.auditRetainDays}, log);

    // Atomic because the follower reads it while the recorder's handler may set it. Declared
    // before recorder, so that it is destroyed after the handler that refers to it.
    std::atomic<bool> failed = false;
    std::unique_ptr<report::Recorder> recorder;
    if (!settings.noListen) {
        report::Recorder::Handlers handlers;
        handlers.notice = log;
        handlers.failed = [&](const std::string& why) {
            log("the journal cannot be written: " + why);
            failed = true;
        };
        recorder = std::make_unique<report::Recorder>(settings.reportPort, std::make_unique<journal::Journal>(journalPath),
                                                      std::move(handlers), "web");
    }

    HttpServer::Options options;
    options.address = settings.listenAddress;
    options.port = settings.listenPort;
    options.certificateFile = settings.tlsCertificate;
    options.keyFile = settings.tlsKey;
    options.headersOnEveryAnswer = Site::everyAnswer();
    options.log = log;

    SiteOptions siteOptions;
    siteOptions.tls = !settings.tlsCertificate.empty();
    siteOptions.doors = settings.doors;
    siteOptions.usersPath = usersPath;
    siteOptions.sessionsPath = settings.sessionsPath.empty() ? usersPath + ".sessions" : settings.sessionsPath;
    std::unique_ptr<Site> site;
    // The handler refers to site, which is still null: the site needs the allowed hosts, and those
    // need the port the server reports. Requests may therefore be handled only once site is set
    // below, and server.run() comes after that.
    HttpServer server(options, [&](const Request& r) { return site->handle(r); });
    siteOptions.hosts = allowedHosts(settings, server.port());
    site = std::make_unique<Site>(siteOptions, reader, writer, feed, log);

    // Started only when server and site are built, so a throw from either leaves before any report
    // is taken.
    if (recorder)
        recorder->start();
    log("serving " + std::string(siteOptions.tls ? "https://" : "http://") + siteOptions.hosts.front() + "/" +
        (settings.noListen ? ", following the journal " + journalPath
                           : ", listening for reports on UDP port " + std::to_string(settings.reportPort)));

    // The follower: the live streams, the users file and the sessions' ends.
    // At rest it sleeps: on the report listener (or, following another
    // writer, a look at the journal every 0.6 s), a watch on the users
    // file's folder (where there is none, a look every few seconds) and the
    // next session's end.
    std::thread follower([&] {
        net::FolderWatch usersWatch(usersPath);
        auto reviewed = std::chrono::steady_clock::now();
        bool more = false;
        while (!stop.requested() && !failed) {
            // The order counts: the users folder is read back as waits[2]. Without a recorder,
            // rows only fills the second place; nothing here signals it, and new rows are found by
            // the timeout.
            net::Waited waits[] = {{stop.handle()},
                                   {recorder ? recorder->handle() : rows.handle()},
                                   {usersWatch.handle()}};
            if (net::wait(waits, followerTimeout(more, settings.noListen, usersWatch.watching(), *site)) < 0)
                break;
            if (recorder)
                recorder->drain();
            const auto now = std::chrono::steady_clock::now();
            // Asked again after the wait, which may have lasted up to an hour while sessions came
            // and went.
            const std::optional<std::int64_t> end = site->nextSessionEndMs();
            bool review = (waits[2].readable && usersWatch.drain()) || (end && *end <= wallclock::nowMs());
            // Measured on the steady clock, so that setting the wall clock neither delays nor
            // hurries the fallback look.
            if (!usersWatch.watching() && now - reviewed >= std::chrono::milliseconds(ReviewEveryMs))
                review = true;
            if (review) {
                site->review();
                reviewed = now;
            }
            // A true result shortens the next wait to CatchUpMs, so a backlog goes out in steps,
            // with stop and failed checked between them.
            more = feed.turn([&](const std::string& key) { return site->streamAlive(key); });
        }
        // The loop can also end through failed or a wait error, with no stop requested; this call
        // is then what ends server.run().
        server.stop();
    });
    server.run(stop);
    // Joined before recorder->stop(), because the follower drains the recorder, and before failed
    // is read for the exit status.
    follower.join();
    if (recorder)
        recorder->stop();
    return failed ? 1 : 0;
}

}  // namespace web
