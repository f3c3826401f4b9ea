// The API's routes: the journal's reports, the controllers seen, the door,
// the audit trail and the live stream. JSON in and out; every text from the
// network only ever inside JSON strings.

#include "site.h"

#include "actionformat.h"
#include "doorrequest.h"
#include "entryformat.h"
#include "form.h"
#include "journal.h"
#include "jsonanswer.h"
#include "socket.h"
#include "wallclock.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>

namespace web {

namespace {

using nlohmann::json;

// Rows a piece of a download: a few hundred kilobytes.
constexpr std::int64_t RowsAPiece = 2000;

// Thrown by the parameter readers below and caught in the routes that call them, where text
// becomes the JSON error. It does not derive from std::exception, so a handler for that type would
// miss it.
struct BadRequest {
    std::string text;
};

// Gives nothing when the parameter is absent, so the caller's default applies; one that is present
// but empty, malformed or outside low to high (both included) throws. The number must use up the
// whole text: "12x" stops at the x and is refused.
std::optional<std::int64_t> number(const Fields& q, const char* name, std::int64_t low, std::int64_t high)
{
    const std::optional<std::string> text = fieldValue(q, name);
    if (!text)
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < low || value > high)
        throw BadRequest{std::string(name) + ": '" + *text + "' is not a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high)};
    return value;
}

// An absent parameter gives nothing, but an empty one is refused, since parseTime finds no year in
// it.
std::optional<std::int64_t> time(const Fields& q, const char* name, wallclock::Fold fold)
{
    const std::optional<std::string> text = fieldValue(q, name);
    if (!text)
        return std::nullopt;
    const wallclock::ParsedTime parsed = wallclock::parseTime(*text, fold);
    if (parsed.status != wallclock::ParsedTime::Ok)
        throw BadRequest{std::string(name) + ": '" + *text + "' is not a date or date-time (ISO 8601) from " +
                         wallclock::rangeText()};
    return parsed.ms;
}

// One broken escape, such as a=%4, refuses the whole query, so a damaged filter is never silently
// dropped and the answer widened.
Fields queryOf(const Request& r)
{
    std::optional<Fields> q = parseForm(r.query());
    if (!q)
        throw BadRequest{"the query string is not well formed"};
    return *q;
}

// The filters that events, its exports and the live page share.
journal::Query eventQuery(const Fields& q)
{
    journal::Query query;
    // Where the end of summer time repeats an hour, the start takes the first pass and the end the
    // second, so the range covers both.
    query.sinceMs = time(q, "since", wallclock::Fold::Earlier);
    query.untilMs = time(q, "until", wallclock::Fold::Later);
    if (const auto peer = fieldValue(q, "peer")) {
        std::uint32_t address = 0;
        // The address is parsed just to check the text; the query is given the text itself.
        if (!net::parseDotted(*peer, address))
            throw BadRequest{"peer: '" + *peer + "' is not a dotted IPv4 address"};
        query.peer = *peer;
    }
    // A search field left blank counts as no filter.
    if (const auto text = fieldValue(q, "text"); text && !text->empty())
        query.text = *text;
    // Reports only is the default: nothing but the exact value 1 lifts it, so all=true or a bare
    // all changes nothing.
    query.reportsOnly = fieldValue(q, "all").value_or("") != "1";
    return query;
}

// A page, newest first, as {"<key>": [the rows' JSON lines], "next": the
// cursor of the page after it, or null at the end}: rows are what the
// query's last limit + 1 gave, oldest first (one more than the page: there
// is more).
template <typename Row, typename Line>
Response pageAnswer(const char* key, std::vector<Row>& rows, std::int64_t limit, Line lineOf)
{
    json next = nullptr;
    // With a limit of 2 and rows 7, 8, 9, the extra row 7 is dropped, next becomes 8 and the page
    // shows 9, 8; before=8 then goes on with 7. The limit is at least 1, so a row is left for
    // front().
    if (static_cast<std::int64_t>(rows.size()) > limit) {
        rows.erase(rows.begin());
        next = rows.front().id;
    }
    // The lines are JSON already, so the body is joined as text; put into a json value as strings
    // they would be quoted a second time.
    std::string body = std::string("{\"") + key + "\":[";
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        body += (row == rows.rbegin() ? "" : ",") + lineOf(*row);
    return Response{200, {{"Content-Type", "application/json"}}, body + "],\"next\":" + next.dump() + "}"};
}

}  // namespace

Response Site::events(const Request& r)
{
    try {
        const Fields q = queryOf(r);
        // The parameters are all checked before the journal is read, so a bad one costs no query.
        journal::Query query = eventQuery(q);
        const std::int64_t limit = number(q, "limit", 1, 1000).value_or(100);
        query.beforeId = number(q, "before", 1, INT64_MAX);
        query.last = limit + 1;
        std::vector<journal::Entry> rows;
        reader_.read(query, [&](const journal::Entry& e) { rows.push_back(e); });
        return pageAnswer("events", rows, limit, [](const journal::Entry& e) { return format::jsonLine(e); });
    } catch (const BadRequest& bad) {
        return jsonAnswer(400, {{"error", bad.text}});
    }
}

// What `qm-tav-r8 events --format csv|jsonl` prints for the same filters,
// as the journal holds them when the download begins: sent in pieces of a
// few thousand rows, each read when the one before has gone out.
Response Site::eventsExport(const Request& r, bool csv)
{
    try {
        struct Cursor {
            journal::Query query;
            std::int64_t lastSent = 0;
        };
        // answer.more is called after this function has returned, so the query and the place
        // reached live in a shared cursor that the lambda keeps alive. The lambda also holds this,
        // so the Site must outlive the download.
        auto cursor = std::make_shared<Cursor>();
        cursor->query = eventQuery(queryOf(r));
        // Fixes the end of the download at the newest id of this moment: with a last id of 500,
        // rows from 501 on stay out, however long the sending takes.
        cursor->query.beforeId = reader_.lastId() + 1;
        cursor->query.limit = RowsAPiece;
        const std::string name = csv ? "events.csv" : "events.jsonl";
        // The byte order mark tells spreadsheet programs that the CSV is UTF-8. Mark and header
        // are the first body, outside the pieces, so they appear once, and also when no row
        // matches.
        Response answer(200,
                        {{"Content-Type", csv ? "text/csv; charset=utf-8" : "application/x-ndjson; charset=utf-8"},
                         {"Content-Disposition", "attachment; filename=\"" + name + "\""}},
                        csv ? "\xEF\xBB\xBF" + format::csvHeader() + "\r\n" : std::string());
        answer.more = [this, cursor, csv] {
            std::string piece;
            // Each piece starts after the last id written by the one before. 4500 matching rows
            // give pieces of 2000, 2000 and 500 rows, then an empty one.
            cursor->query.afterId = cursor->lastSent;
            reader_.read(cursor->query, [&](const journal::Entry& e) {
                piece += csv ? format::csvLine(e) + "\r\n" : format::jsonLine(e) + "\n";
                cursor->lastSent = e.id;
            });
            return piece;
        };
        return answer;
    } catch (const BadRequest& bad) {
        return jsonAnswer(400, {{"error", bad.text}});
    }
}

Response Site::controllers()
{
    json list = json::array();
    for (const journal::Sender& s : reader_.senders()) {
        door::Target target;
        std::string name;
        // A peer that is not a dotted address cannot be looked up among the doors; its name stays
        // empty and goes out as null.
        if (net::parseDotted(s.peer, target.address)) {
            target.port = s.peerPort;
            name = options_.doors.nameOf(target);
        }
        const std::optional<std::string> text = format::entryText(s.last);
        list.push_back({{"peer", s.peer},
                        {"peer_port", s.peerPort},
                        {"name", name.empty() ? json(nullptr) : json(name)},
                        {"first", wallclock::isoTimeText(s.firstMs)},
                        {"last", wallclock::isoTimeText(s.lastMs)},
                        {"count", s.count},
                        {"last_text", text ? json(*text) : json(nullptr)}});
    }
    return jsonAnswer(200, list);
}

// The targets the door-open may reach, in the order given, for the page's
// buttons.
Response Site::doors()
{
    json list = json::array();
    for (const door::NamedTarget& t : options_.doors.targets())
        list.push_back({{"name", t.name.empty() ? json(nullptr) : json(t.name)}, {"target", t.target.text()}});
    return jsonAnswer(200, list);
}

// Every attempt is an action in the audit trail, refused ones too; nothing
// is sent that the journal cannot record.
Response Site::doorOpen(const Request& r, const Asker& asker)
{
    const door::Requester who = requester(r, asker.session.user, "login");
    door::AuditedDoor audited(&writer_);
    // Declared outside the inner try so that a refusal can record what was asked for; it is still
    // empty when the refusal comes before the body is read.
    std::string given;
    try {
        // Two levels are needed because the inner handler writes to the journal too: a
        // JournalError thrown by refuse inside it would not be caught by a second handler on the
        // same try, but does reach the outer one.
        try {
            // The role comes first, so a viewer's request body is never examined.
            if (asker.session.role != Role::Admin)
                throw BadRequest{"a viewer cannot open doors"};
            const DoorChoice choice = chooseDoor(r.body, options_.doors);
            given = choice.given;
            if (!choice.target)
                throw BadRequest{choice.error};
            const door::Target target = *choice.target;
            TUdpSocket udp;
            const std::string host = net::dotted(target.address);
            const door::AuditedDoor::Outcome outcome =
                audited.open(udp, host, target.port, options_.doors.nameOf(target), who);
            // A failed send is no BadRequest: it answers 502 and does not go through refuse, since
            // open has already dealt with the attempt.
            if (!outcome.send.ok())
                return jsonAnswer(502, {{"sent", -1},
                                    {"error", door::failureText(outcome.send, host, std::to_string(target.port))}});
            return jsonAnswer(200, {{"sent", outcome.send.sent}});
        } catch (const BadRequest& bad) {
            audited.refuse(given, {}, who, bad.text);
            // A viewer gets here by the role check alone, hence 403; for an admin the fault lies
            // in the request, hence 400.
            return jsonAnswer(asker.session.role == Role::Admin ? 400 : 403, {{"error", bad.text}});
        }
    } catch (const journal::JournalError& e) {
        log_(std::string("a door-open was not sent, the journal cannot record it: ") + e.what());
        return jsonAnswer(503, {{"error", "not sent: the journal cannot record the door-open"}});
    }
}

Response Site::audit(const Request& r, const Asker& asker)
{
    // Checked before the query is parsed, so a viewer gets 403 whatever the parameters are.
    if (asker.session.role != Role::Admin)
        return jsonAnswer(403, {{"error", "the audit trail is for admins"}});
    try {
        const Fields q = queryOf(r);
        journal::ActionQuery query;
        query.sinceMs = time(q, "since", wallclock::Fold::Earlier);
        query.untilMs = time(q, "until", wallclock::Fold::Later);
        const std::int64_t limit = number(q, "limit", 1, 1000).value_or(100);
        query.beforeId = number(q, "before", 1, INT64_MAX);
        // One row more than the page, by which pageAnswer knows whether to give a next cursor.
        query.last = limit + 1;
        std::vector<journal::Action> rows;
        reader_.readActions(query, [&](const journal::Action& a) { rows.push_back(a); });
        return pageAnswer("actions", rows, limit, [](const journal::Action& a) { return format::actionJsonLine(a); });
    } catch (const BadRequest& bad) {
        return jsonAnswer(400, {{"error", bad.text}});
    }
}

// Server-sent events; Last-Event-ID (or ?after=ID) resumes after that id.
Response Site::live(const Request& r, const Asker& asker)
{
    try {
        const Fields q = queryOf(r);
        std::optional<std::int64_t> after = number(q, "after", 0, INT64_MAX);
        // The header wins over ?after: a browser's EventSource reconnects to the same URL, with
        // its old after, and sends the id it last received in the header.
        if (const std::string last = r.header("Last-Event-ID"); !last.empty()) {
            // Wrapped as a field so that number applies the same checks and names the header in
            // its error.
            const Fields fromHeader = {{"Last-Event-ID", last}};
            after = number(fromHeader, "Last-Event-ID", 0, INT64_MAX);
        }
        // Counted before the new stream is added: with a limit of 3, the fourth is refused.
        if (feed_.streamsOf(asker.session.key) >= options_.streamsPerSession)
            return jsonAnswer(503, {{"error", "too many live streams open for this session"}});
        auto stream = std::make_shared<EventStream>();
        // The feed and the response share this one stream; it is added under the session's key, by
        // which streamsOf counts.
        feed_.add(stream, asker.session.key, after);
        return Response{200, {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}}, {}, stream};
    } catch (const BadRequest& bad) {
        return jsonAnswer(400, {{"error", bad.text}});
    }
}

}  // namespace web
