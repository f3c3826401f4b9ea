/*
 * Keeps the logged-in sessions in a map keyed by the SHA-256 of their id and mirrors that map to a
 * text file. The constructor fills it from the file; later changes happen under one mutex, and
 * save rewrites the whole file. The plain id leaves this code once, in what start returns; a later
 * request brings it back and it is hashed again for the lookup. No timer runs here: an expired
 * session stays in the map until use or review meets it. Times are the caller's milliseconds.
 */
#include "sessions.h"

#include "privatefile.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace web {

namespace {

std::string hex(const unsigned char* data, std::size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

// A touch is kept on disk at most this often; a start or an end at once.
constexpr std::int64_t SaveTouchesEveryMs = 60 * 1000;

bool expired(const Session& s, std::int64_t nowMs)
{
    // Both limits are inclusive: last used at 0, a session still lives at 1799999 ms and is
    // expired at 1800000.
    return nowMs - s.lastMs >= Sessions::IdleMs || nowMs - s.startMs >= Sessions::LifeMs;
}

}  // namespace

std::string randomHex(std::size_t bytes)
{
    std::vector<unsigned char> data(bytes);
    if (RAND_bytes(data.data(), static_cast<int>(bytes)) != 1)
        throw std::runtime_error("no random bytes from the system");
    return hex(data.data(), bytes);
}

std::string Sessions::keyOf(std::string_view id)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(id.data(), id.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return hex(digest, size);
}

Sessions::Sessions(std::string path) : path_(std::move(path))
{
    if (path_.empty())
        return;
    std::ifstream in(pathFromUtf8(path_), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Session s;
        std::string role;
        // The heading that save writes is dropped here too: its sixth word, USER, is no number for
        // startMs.
        if (!(fields >> s.key >> s.user >> role >> s.userHash >> s.csrf >> s.startMs >> s.lastMs))
            continue;  // not a session: left out
        const auto parsedRole = roleFromName(role);
        // 64 is the length of a SHA-256 in hex. Times are not checked, so expired sessions are
        // loaded as well and wait for use or review.
        if (!parsedRole || s.key.size() != 64 || !validUserName(s.user))
            continue;
        s.role = *parsedRole;
        sessions_[s.key] = s;
    }
}

Sessions::Started Sessions::start(const User& user, std::int64_t nowMs)
{
    Started started;
    started.id = randomHex(32);
    Session& s = started.session;
    s.key = keyOf(started.id);
    s.user = user.name;
    s.role = user.role;
    // A digest of the stored password hash, so that review can notice a new password without the
    // sessions file holding the hash itself.
    s.userHash = keyOf(user.hash);
    s.csrf = randomHex(32);
    s.startMs = s.lastMs = nowMs;
    const std::lock_guard lock(mutex_);
    sessions_[s.key] = s;
    save();
    return started;
}

std::optional<Session> Sessions::use(std::string_view id, std::int64_t nowMs, bool streaming)
{
    const std::string key = keyOf(id);
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return std::nullopt;
    // This has to come before the expiry test: an open stream then keeps the idle limit away,
    // while the 12 hours still count from startMs.
    if (streaming)
        found->second.lastMs = nowMs;
    if (expired(found->second, nowMs)) {
        sessions_.erase(found);
        save();
        return std::nullopt;
    }
    found->second.lastMs = nowMs;
    // With savedMs_ at 100000, a use at 159999 stays in memory only and one at 160000 is written.
    if (nowMs - savedMs_ >= SaveTouchesEveryMs)
        save();
    return found->second;
}

bool Sessions::alive(const std::string& key, std::int64_t nowMs, bool streaming)
{
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(key);
    if (found == sessions_.end())
        return false;
    // Changes memory only. An expired session is reported but not erased here.
    if (streaming)
        found->second.lastMs = nowMs;
    return !expired(found->second, nowMs);
}

std::optional<Session> Sessions::end(std::string_view id)
{
    const std::lock_guard lock(mutex_);
    const auto found = sessions_.find(keyOf(id));
    if (found == sessions_.end())
        return std::nullopt;
    Session ended = found->second;
    sessions_.erase(found);
    save();
    return ended;
}

void Sessions::review(const Users& users, std::int64_t nowMs, const std::set<std::string>& streaming)
{
    const std::lock_guard lock(mutex_);
    bool changed = false;
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (streaming.contains(it->first))
            it->second.lastMs = nowMs;
        const User* user = users.find(it->second.user);
        // The user lookup comes first because the later tests dereference its result. The digest
        // is made anew for each session that gets that far.
        if (!user || user->role != it->second.role || keyOf(user->hash) != it->second.userHash || expired(it->second, nowMs)) {
            it = sessions_.erase(it);
            changed = true;
        } else {
            ++it;
        }
    }
    if (changed)
        save();
}

std::optional<std::int64_t> Sessions::nextLifeEndMs()
{
    const std::lock_guard lock(mutex_);
    std::optional<std::int64_t> first;
    // The map is ordered by key, not by time, so all of it is searched. A session expired but not
    // yet erased counts too, and can give a time already past.
    for (const auto& [key, s] : sessions_)
        if (!first || s.startMs + LifeMs < *first)
            first = s.startMs + LifeMs;
    return first;
}

void Sessions::save()
{
    // Stays 0 unless the write succeeds, so after a failure the next use tries again instead of
    // waiting a minute.
    savedMs_ = 0;
    if (path_.empty())
        return;
    std::string text = "# qm-tav-r8 web sessions: KEY USER ROLE PASSWORD-HASH CSRF START LAST\n";
    std::int64_t newest = 0;
    for (const auto& [key, s] : sessions_) {
        text += key + ' ' + s.user + ' ' + std::string(roleName(s.role)) + ' ' + s.userHash + ' ' + s.csrf + ' ' +
                std::to_string(s.startMs) + ' ' + std::to_string(s.lastMs) + '\n';
        newest = std::max(newest, s.lastMs);
    }
    try {
        writePrivateFile(path_, text);
        savedMs_ = newest;
    } catch (const std::exception&) {
        // Kept in memory all the same: a restart then asks for a new login.
    }
}

}  // namespace web
