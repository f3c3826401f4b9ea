/*
 * Answers each request in a fixed order: host, origin, login and public files, session, CSRF
 * token, and then the route. What lies before the session step can be reached without a login; the
 * routes after it work with an Asker, a copy of the session together with its id. The users, the
 * sessions and the login limit are shared between requests: usersMutex_ guards the users, Sessions
 * locks itself, and password hashing has its own counter. review brings users and sessions in line
 * with the users file, and login uses the users as review left them.
 */
#include "site.h"

#include "form.h"
#include "journal.h"
#include "jsonanswer.h"
#include "pagefiles.h"
#include "passwordhash.h"
#include "wallclock.h"

#include <nlohmann/json.hpp>

namespace web {

namespace {

// 303 makes the browser fetch the target with GET, even after a POST such as the login.
Response redirect(const std::string& to)
{
    return Response{303, {{"Location", to}}};
}

// Named by exception, so a method not listed here counts as a change and needs the token.
bool changesState(const std::string& method)
{
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

// A file of the page, its type by its name's ending. Revalidated at each
// use (no-cache), so that a new version of the program is never shown
// with the files of an old one.
Response fileAnswer(const PageFile& file)
{
    const std::string_view name = file.name;
    const char* type = name.ends_with(".html")  ? "text/html; charset=utf-8"
                       : name.ends_with(".js")  ? "text/javascript; charset=utf-8"
                       : name.ends_with(".css") ? "text/css; charset=utf-8"
                       : name.ends_with(".svg") ? "image/svg+xml"
                                                : "application/octet-stream";
    return Response{200, {{"Content-Type", type}, {"Cache-Control", "no-cache"}}, std::string(file.body)};
}

// The files the login page needs before a session: all but the pages
// themselves, which have routes of their own ("/", "/login").
const PageFile* publicFile(const std::string& path)
{
    // Only names directly below the root pass: "/app.js" looks up "app.js", while "/a/app.js" and
    // "/index.html" give null.
    if (!path.starts_with("/") || path.find('/', 1) != std::string::npos || path.ends_with(".html"))
        return nullptr;
    return pageFile(std::string_view(path).substr(1));
}

}  // namespace

// options_ is declared before users_ and sessions_, so the paths they are built from are already
// in place. That order of the members has to stay.
Site::Site(SiteOptions options, journal::Journal& reader, journal::Journal& writer, LiveFeed& feed, Log log)
    : options_(std::move(options)),
      reader_(reader),
      writer_(writer),
      feed_(feed),
      log_(std::move(log)),
      users_(Users::load(options_.usersPath)),
      sessions_(options_.sessionsPath)
{
    // Sessions read from disk may have expired, or their users changed, while the server was down.
    // They go before the first request is handled.
    sessions_.review(users_, wallclock::nowMs());
}

Headers Site::everyAnswer()
{
    return {{"Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'"},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "same-origin"}};
}

// Browsers take a cookie with the __Host- prefix only with Secure, with Path=/ and without Domain,
// so login and logout must keep to those attributes.
std::string Site::cookieName() const
{
    // Under TLS the prefix binds it to this host and to secure requests.
    return options_.tls ? "__Host-qmtav-session" : "qmtav-session";
}

bool Site::hostAllowed(const Request& r) const
{
    // Compared as plain text, port and letter case included: an entry "door:8443" does not admit
    // "door".
    const std::string host = r.header("Host");
    return std::find(options_.hosts.begin(), options_.hosts.end(), host) != options_.hosts.end();
}

// An Origin that is there must be this site's own ("null" is nobody's).
bool Site::originAllowed(const Request& r) const
{
    const std::string* origin = findHeader(r.headers, "Origin");
    // Browsers leave Origin out of ordinary page loads, so its absence cannot be a reason to
    // refuse.
    if (!origin)
        return true;
    const std::string scheme = options_.tls ? "https://" : "http://";
    return std::any_of(options_.hosts.begin(), options_.hosts.end(),
                       [&](const std::string& host) { return *origin == scheme + host; });
}

std::optional<Site::Asker> Site::sessionOf(const Request& r)
{
    const std::optional<std::string> id = cookieValue(r.header("Cookie"), cookieName());
    // start gives out ids of 64 characters, so any other length is turned away without hashing or
    // a lookup.
    if (!id || id->size() != 64)
        return std::nullopt;
    // The feed counts streams by session key, hence the hash before the session is known to exist.
    const bool streaming = feed_.streamsOf(Sessions::keyOf(*id)) > 0;
    const std::optional<Session> session = sessions_.use(*id, wallclock::nowMs(), streaming);
    if (!session)
        return std::nullopt;
    return Asker{*session, *id};
}

door::Requester Site::requester(const Request& r, const std::string& user, const std::string& basis) const
{
    return door::Requester{"web", user, basis, r.clientAddress};
}

// An audit row; one that cannot be written is said in the log.
void Site::record(journal::Action action)
{
    // The action is a copy, so the time and program are filled in here for every caller. A
    // JournalError ends in the log, and the request is answered all the same.
    action.timeMs = wallclock::nowMs();
    action.program = "web";
    try {
        writer_.writeAction(action);
    } catch (const journal::JournalError& e) {
        log_(std::string("the audit trail cannot be written: ") + e.what());
    }
}

Response Site::handle(const Request& r)
{
    // Comes first, so that not even the login page is answered under a foreign host name.
    if (!hostAllowed(r))
        return jsonAnswer(421, {{"error", "this server does not answer for that host name"}});
    if (!originAllowed(r))
        return jsonAnswer(403, {{"error", "a request from another site"}});
    const std::string path = r.path();
    // Must stand before the session check, which would redirect a visitor without a session to
    // /login again and again.
    if (path == "/login") {
        if (r.method == "POST")
            return login(r);
        if (r.method == "GET" || r.method == "HEAD")
            return loginPage();
        return jsonAnswer(405, {{"error", "GET or POST"}});
    }
    if (const PageFile* file = publicFile(path); file && r.method == "GET")
        return fileAnswer(*file);

    const bool api = path.starts_with("/api/");
    const std::optional<Asker> asker = sessionOf(r);
    // A script gets a status it can act on; a browser opening a page is led to the login.
    if (!asker)
        return api ? jsonAnswer(401, {{"error", "log in first"}}) : redirect("/login");
    // The page learns its token from /api/session and sends it back in a header. The check stands
    // before the routes, so the logout and the door-open are both covered.
    if (changesState(r.method) && r.header("X-CSRF-Token") != asker->session.csrf)
        return jsonAnswer(403, {{"error", "no or a wrong X-CSRF-Token"}});

    // Stands unless a route below replaces it, so a known path with the wrong method gets 404 as
    // well.
    Response response = jsonAnswer(404, {{"error", "no such page"}});
    if (path == "/logout" && r.method == "POST")
        response = logout(r, *asker);
    else if (path == "/api/session" && r.method == "GET")
        response = sessionInfo(*asker);
    else if (path == "/api/events" && r.method == "GET")
        response = events(r);
    else if ((path == "/api/events.csv" || path == "/api/events.jsonl") && r.method == "GET")
        response = eventsExport(r, path.ends_with(".csv"));
    else if (path == "/api/live" && r.method == "GET")
        response = live(r, *asker);
    else if (path == "/api/controllers" && r.method == "GET")
        response = controllers();
    else if (path == "/api/door/open" && r.method == "POST")
        response = doorOpen(r, *asker);
    else if (path == "/api/audit" && r.method == "GET")
        response = audit(r, *asker);
    else if (path == "/api/doors" && r.method == "GET")
        response = doors();
    else if (path == "/" && r.method == "GET")
        response = fileAnswer(*pageFile("index.html"));
    // API answers depend on the session, and one carries its token, so no cache may keep them.
    // Error answers from the routes get the field too.
    if (api)
        response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

Response Site::loginPage()
{
    return fileAnswer(*pageFile("login.html"));
}

bool Site::checkPassword(const std::string& password, const std::string* stored)
{
    {
        std::unique_lock lock(hashingMutex_);
        // wait gives the mutex up while it sleeps and tests the count under it, so two logins
        // cannot both take the last place. The lock is gone again before the slow hashing starts.
        hashingFree_.wait(lock, [this] { return hashing_ < 2; });
        ++hashing_;
    }
    // Has to run exactly once on each way out. A place not given back would be lost for good, and
    // after two of those every login would wait forever.
    auto release = [this] {
        {
            const std::lock_guard lock(hashingMutex_);
            --hashing_;
        }
        hashingFree_.notify_one();
    };
    try {
        const bool right = stored ? verifyPassword(password, *stored) : verifyUnknownUser(password);
        release();
        return right;
    } catch (...) {
        release();
        throw;
    }
}

// The same answer, after the same work, for an unknown name as for a wrong
// password; a limited name or address is refused before any hash.
Response Site::login(const Request& r)
{
    // A body that is no form, or lacks a field, goes on with empty strings. An empty name matches
    // no user, since validUserName refuses it.
    const std::optional<Fields> form = parseForm(r.body);
    const std::string name = form ? fieldValue(*form, "username").value_or("") : "";
    const std::string password = form ? fieldValue(*form, "password").value_or("") : "";
    // One character more than a valid name may have: this bounds what the limiter and the audit
    // row get, and an overlong name cut to 65 still cannot pass for a real user's 64.
    const std::string limitedName = name.substr(0, MaxNameLength + 1);
    const std::int64_t now = wallclock::nowMs();
    if (const std::int64_t wait = limit_.blockedMs(limitedName, r.clientAddress, now); wait > 0) {
        Response refused = jsonAnswer(429, {{"error", "too many failed logins: try again later"}});
        // Rounded up to whole seconds: 1 ms gives 1 and 1500 ms gives 2, so a client is not told
        // to come back too early.
        refused.headers.emplace_back("Retry-After", std::to_string((wait + 999) / 1000));
        return refused;
    }
    std::optional<User> user;
    {
        // The user is copied out, so the lock is not held during the hashing and review may
        // replace the list meanwhile.
        const std::lock_guard lock(usersMutex_);
        if (const User* found = users_.find(name))
            user = *found;
    }
    const bool right = checkPassword(password, user ? &user->hash : nullptr);

    journal::Action action;
    action.who = limitedName;
    action.whoBasis = "login";
    action.origin = r.clientAddress;
    if (!right) {
        // The time is taken afresh, since waiting for a hashing place may have taken a while. The
        // row is written only when failed returns true, not for each wrong password.
        if (limit_.failed(limitedName, r.clientAddress, wallclock::nowMs())) {
            action.action = "login-failed";
            action.result = "refused";
            action.detail = "failed logins: further logins from this address refused for a while";
            record(action);
        }
        return jsonAnswer(401, {{"error", "wrong user name or password"}});
    }
    limit_.succeeded(limitedName, r.clientAddress);
    // Relies on right being false whenever user is empty: verifyUnknownUser must not return true,
    // or this would dereference nothing.
    const Sessions::Started started = sessions_.start(*user, wallclock::nowMs());
    action.action = "login";
    action.result = "ok";
    record(action);
    Response response = redirect("/");
    // No Max-Age: the browser drops the cookie when its own session ends, and the limits in
    // Sessions decide on the server's side.
    response.headers.emplace_back("Set-Cookie", cookieName() + "=" + started.id + "; Path=/; HttpOnly; SameSite=Strict" +
                                                    (options_.tls ? "; Secure" : ""));
    return response;
}

Response Site::logout(const Request& r, const Asker& asker)
{
    // Ends the session before anything else; the row below can still name the user because asker
    // holds a copy.
    sessions_.end(asker.id);
    journal::Action action;
    action.action = "logout";
    action.who = asker.session.user;
    action.whoBasis = "login";
    action.origin = r.clientAddress;
    action.result = "ok";
    record(action);
    Response response = redirect("/login");
    // An empty value with Max-Age=0 makes the browser delete the cookie, which works only under
    // the same name and path as at the login.
    response.headers.emplace_back("Set-Cookie", cookieName() + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0" +
                                                    std::string(options_.tls ? "; Secure" : ""));
    return response;
}

Response Site::sessionInfo(const Asker& asker)
{
    return jsonAnswer(200, {{"user", asker.session.user},
                      {"role", std::string(roleName(asker.session.role))},
                      {"csrf", asker.session.csrf}});
}

void Site::review()
{
    const std::int64_t now = wallclock::nowMs();
    {
        const std::lock_guard lock(usersMutex_);
        try {
            // Compares contents, not file times. Should the file change between this digest and
            // the load, the stamp belongs to the bytes loaded, so the next review sees the
            // difference. A file that is gone gives an empty list, which ends all sessions.
            if (FileStamp::of(options_.usersPath) != users_.stamp())
                users_ = Users::load(options_.usersPath, Users::IfMissing::Empty);
        } catch (const UsersError& e) {
            log_(std::string("the users file cannot be read, the users of before stay: ") + e.what());
        }
        // Runs even when the file could not be read, so expiry goes on with the old users. It
        // stays under usersMutex_ because it reads users_; the lock of Sessions is taken inside,
        // and that order must be kept.
        sessions_.review(users_, now, feed_.streamingSessions());
    }
}

std::optional<std::int64_t> Site::nextSessionEndMs()
{
    return sessions_.nextLifeEndMs();
}

bool Site::streamAlive(const std::string& sessionKey)
{
    // The asker is itself a stream, so the idle limit cannot end it; the 12 hours, a logout or
    // review can.
    return sessions_.alive(sessionKey, wallclock::nowMs(), true);
}

}  // namespace web
