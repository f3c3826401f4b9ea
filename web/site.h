#pragma once

#include "auditeddoor.h"
#include "doorservice.h"
#include "http.h"
#include "livefeed.h"
#include "loginlimit.h"
#include "sessions.h"
#include "users.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace journal {
class Journal;
}

// The web page's site: who may ask (the Host and Origin a request carries,
// its session, its CSRF token), the login and the logout, and the API. Every
// answer it makes is here; the server (httpserver.h) only carries them.
namespace web {

struct SiteOptions {
    // The names a request may carry in Host (and, with the scheme, in
    // Origin): the listen address with its port, and each server name with
    // and without it.
    std::vector<std::string> hosts;
    bool tls = false;
    door::AllowList doors;     // the controllers the door-open may reach
    std::string usersPath;
    std::string sessionsPath;  // empty: sessions not kept over a restart
    std::size_t streamsPerSession = 4;
};

class Site {
public:
    using Log = std::function<void(const std::string&)>;
    // reader: the journal the API reads; writer: the one the audit rows go
    // to; feed: the live stream's.
    Site(SiteOptions options, journal::Journal& reader, journal::Journal& writer, LiveFeed& feed, Log log);

    Response handle(const Request& request);

    // Reads the users file again when it changed, ending the sessions of
    // users removed or changed; ends expired sessions and their streams.
    // Called when the users file may have changed, and when a session
    // reaches its end (nextSessionEndMs).
    void review();
    std::optional<std::int64_t> nextSessionEndMs();

    // Whether the session a live stream belongs to lives on (the stream
    // counts as its activity).
    bool streamAlive(const std::string& sessionKey);

    // The fields every answer carries, the server's own too.
    static Headers everyAnswer();

private:
    struct Asker {
        Session session;
        std::string id;
    };
    bool hostAllowed(const Request& r) const;
    bool originAllowed(const Request& r) const;
    std::optional<Asker> sessionOf(const Request& r);
    std::string cookieName() const;
    door::Requester requester(const Request& r, const std::string& user, const std::string& basis) const;
    void record(journal::Action action);

    Response loginPage();
    Response login(const Request& r);
    // Against the stored hash, or as long as that for a name not known.
    bool checkPassword(const std::string& password, const std::string* stored);
    Response logout(const Request& r, const Asker& asker);
    Response sessionInfo(const Asker& asker);
    Response events(const Request& r);
    Response eventsExport(const Request& r, bool csv);
    Response controllers();
    Response doors();
    Response doorOpen(const Request& r, const Asker& asker);
    Response audit(const Request& r, const Asker& asker);
    Response live(const Request& r, const Asker& asker);

    SiteOptions options_;
    journal::Journal& reader_;
    journal::Journal& writer_;
    LiveFeed& feed_;
    Log log_;
    std::mutex usersMutex_;
    Users users_;
    Sessions sessions_;
    LoginLimit limit_;
    // At most two password hashes at once. A condition variable, not a
    // semaphore: the MinGW-w64 C++ library's semaphores can miss a wake-up.
    std::mutex hashingMutex_;
    std::condition_variable hashingFree_;
    int hashing_ = 0;
};

}  // namespace web
