#pragma once

#include "users.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// Who is logged in to the web page. A session begins at a login and ends at
// a logout, after 30 minutes without a request (an open live stream counts
// as requests), after 12 hours in all, or when its user is removed or given
// another password or role. Sessions outlive a restart of the server: they
// are kept in an owner-only file, each under the SHA-256 of its id, so that
// the file does not hold what a browser would present.
namespace web {

struct Session {
    std::string key;       // SHA-256 of the id, hex
    std::string user;
    Role role = Role::Viewer;
    std::string userHash;  // SHA-256 of the user's password hash at the login: another one ends it
    std::string csrf;      // what state-changing requests must carry (X-CSRF-Token)
    std::int64_t startMs = 0;
    std::int64_t lastMs = 0;
};

class Sessions {
public:
    static constexpr std::int64_t IdleMs = 30 * 60 * 1000;
    static constexpr std::int64_t LifeMs = 12 * 60 * 60 * 1000;

    // Kept at path (UTF-8; empty: nowhere); what is there is read, an
    // unreadable file taken as none.
    explicit Sessions(std::string path);

    struct Started {
        std::string id;  // for the cookie: 256 random bits, hex
        Session session;
    };
    Started start(const User& user, std::int64_t nowMs);

    // The living session of id (its idle time begins again), or nothing.
    // A session with a live stream open has been in use until now.
    std::optional<Session> use(std::string_view id, std::int64_t nowMs, bool streaming = false);
    // Whether the session of key lives; a stream of it keeps it alive.
    bool alive(const std::string& key, std::int64_t nowMs, bool streaming);
    // Ends it: the session it was, if any.
    std::optional<Session> end(std::string_view id);
    // Ends the sessions whose user is gone or changed, and those that
    // expired; those keyed in streaming have a live stream open.
    void review(const Users& users, std::int64_t nowMs, const std::set<std::string>& streaming = {});
    // When the first of the sessions reaches its 12 hours, if any lives.
    std::optional<std::int64_t> nextLifeEndMs();

    // SHA-256 of an id, hex.
    static std::string keyOf(std::string_view id);

private:
    void save();  // under the lock

    std::string path_;
    std::mutex mutex_;
    std::map<std::string, Session, std::less<>> sessions_;  // by key
    std::int64_t savedMs_ = 0;
};

// n random bytes as hex (OpenSSL's RAND_bytes). Throws std::runtime_error.
std::string randomHex(std::size_t bytes);

}  // namespace web
