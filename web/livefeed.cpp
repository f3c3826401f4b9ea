#include "livefeed.h"

#include "entryformat.h"

#include <algorithm>

namespace web {

namespace {

// The newest reports kept as events: streams that keep up take them from
// here, not from the journal.
constexpr std::size_t Recent = 10000;
// At most this many rows a turn: for the feed, and for a stream that
// catches up from the journal (it gets the rest at the next turns).
constexpr std::int64_t RowsATurn = 1000;

}  // namespace

LiveFeed::LiveFeed(const std::string& journalPath) : journal_(journalPath, journal::Journal::Open::ReadOnly)
{
    latest_ = journal_.lastId();
}

std::string LiveFeed::eventText(const journal::Entry& e)
{
    return "id: " + std::to_string(e.id) + "\nevent: report\ndata: " + format::jsonLine(e) + "\n\n";
}

void LiveFeed::add(std::shared_ptr<EventStream> stream, std::string sessionKey, std::optional<std::int64_t> afterId)
{
    const std::lock_guard lock(mutex_);
    Stream s{std::move(stream), std::move(sessionKey), afterId ? std::max<std::int64_t>(*afterId, 0) : latest_};
    // What it has missed goes out at once.
    const std::string text = pending(s.cursor, s.cursor);
    if (!text.empty())
        s.stream->push(text);
    streams_.push_back(std::move(s));
}

std::size_t LiveFeed::streamsOf(const std::string& sessionKey)
{
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(streams_.begin(), streams_.end(), [&](const Stream& s) {
        return s.key == sessionKey && !s.stream->closed();
    }));
}

std::set<std::string> LiveFeed::streamingSessions()
{
    const std::lock_guard lock(mutex_);
    std::set<std::string> keys;
    for (const Stream& s : streams_)
        if (!s.stream->closed())
            keys.insert(s.key);
    return keys;
}

// The events after id `after` that the feed has read, up to RowsATurn from
// the journal for a stream behind the recent ones; cursor becomes the last
// id given.
std::string LiveFeed::pending(std::int64_t after, std::int64_t& cursor)
{
    std::string text;
    if (after >= latest_)
        return text;
    if (!recent_.empty() && after >= recent_.front().first - 1) {
        auto it = std::upper_bound(recent_.begin(), recent_.end(), after,
                                   [](std::int64_t id, const auto& event) { return id < event.first; });
        for (; it != recent_.end(); ++it)
            text += it->second;
        cursor = latest_;
        return text;
    }
    journal::Query query;
    query.afterId = after;
    query.reportsOnly = true;
    query.limit = RowsATurn;
    cursor = after;
    journal_.read(query, [&](const journal::Entry& e) {
        if (e.id > latest_)
            return;
        text += eventText(e);
        cursor = e.id;
    });
    // No report among the rows after it up to latest_: it is up to date.
    if (text.empty())
        cursor = latest_;
    return text;
}

bool LiveFeed::turn(const std::function<bool(const std::string& key)>& alive)
{
    const std::lock_guard lock(mutex_);
    journal::Query query;
    query.afterId = latest_;
    query.limit = RowsATurn;
    std::int64_t last = latest_;
    std::int64_t rows = 0;
    journal_.read(query, [&](const journal::Entry& e) {
        last = e.id;
        ++rows;
        if (!format::isReport(e))
            return;
        recent_.emplace_back(e.id, eventText(e));
        if (recent_.size() > Recent)
            recent_.pop_front();
    });
    latest_ = last;

    for (Stream& s : streams_) {
        if (!alive(s.key)) {
            s.stream->close();
            continue;
        }
        const std::string text = pending(s.cursor, s.cursor);
        if (!text.empty())
            s.stream->push(text);
    }
    std::erase_if(streams_, [](const Stream& s) { return s.stream->closed(); });
    return rows == RowsATurn ||
           std::any_of(streams_.begin(), streams_.end(), [&](const Stream& s) { return s.cursor < latest_; });
}

}  // namespace web
