#pragma once

#include "http.h"
#include "journal.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <string>
#include <vector>

// The live stream of reports: every report the journal takes, to every
// stream open, as server-sent events ("id: N", "event: report", "data: the
// JSON line"), in the journal's order. A stream that resumes (after the id
// it saw last) gets every report after it first, from the journal: a client
// that lost its connection, or met a restarted server, misses nothing and
// sees nothing twice.
namespace web {

class LiveFeed {
public:
    // Reads the journal at path with a connection of its own.
    explicit LiveFeed(const std::string& journalPath);

    // A new stream of the session keyed sessionKey: every report after
    // afterId, or only new ones without it.
    void add(std::shared_ptr<EventStream> stream, std::string sessionKey, std::optional<std::int64_t> afterId);
    // How many streams the session has open.
    std::size_t streamsOf(const std::string& sessionKey);
    // The sessions with a stream open.
    std::set<std::string> streamingSessions();

    // Sends what the journal took since the last turn; ends the streams
    // whose session no longer lives (alive(key) false) and forgets those
    // that ended. Called by one thread, whenever rows may have come; true
    // when more is left (a stream still catching up): turn again soon.
    bool turn(const std::function<bool(const std::string& key)>& alive);

    // The event text of a report row.
    static std::string eventText(const journal::Entry& e);

private:
    struct Stream {
        std::shared_ptr<EventStream> stream;
        std::string key;
        std::int64_t cursor = 0;  // the last id it was given
    };
    std::string pending(std::int64_t after, std::int64_t& cursor);

    journal::Journal journal_;
    std::mutex mutex_;
    std::vector<Stream> streams_;
    std::deque<std::pair<std::int64_t, std::string>> recent_;  // the newest reports' events, by id
    std::int64_t latest_ = 0;                                  // the last id read
};

}  // namespace web
