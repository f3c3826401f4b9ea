#pragma once

// What the web face's routes see of HTTP: a request, an answer, and a live
// stream of server-sent events, as plain types. The server that carries them
// (httpserver.h) is the only part that knows the network library; a route is
// a function from Request to Response, testable without a socket.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace web {

// Header fields in the order given; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first field called `name` (any case); null when none is.
const std::string* findHeader(const Headers& headers, std::string_view name);

struct Request {
    std::string method;  // as sent, "GET", "POST", ...; HEAD comes as GET (the server leaves the body out)
    std::string target;  // path?query, as sent
    int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
    Headers headers;
    std::string body;
    std::string clientAddress;  // "127.0.0.1", "::1" (an IPv4 client on an IPv6 socket as IPv4)
    int clientPort = 0;
    bool tls = false;

    // The first field called `name` (any case); empty when there is none.
    std::string header(std::string_view name) const;
    std::string path() const;   // target up to '?'
    std::string query() const;  // after '?', empty without one
};

class EventStream;

// An answer. The server adds Content-Length (or the stream's framing) and
// Connection (fields of those names given here are left out); a HEAD
// request gets the same fields without the body; 1xx, 204 and 304 get
// neither a body nor Content-Length.
// With `stream` set the answer is a live stream (Content-Type
// text/event-stream and Cache-Control no-store unless given) and body is not
// sent: the server writes what is pushed to the stream as it comes, and
// costs no worker while the stream is open.
// With `more` set, body is only the beginning of the answer: the server asks
// more() on a worker for the next piece once the one before is written, and
// so on until a piece comes empty (framed chunked under HTTP/1.1, by the
// connection's end under HTTP/1.0; the connection then closes). A long
// download so takes the memory of a piece, goes at the client's pace, and
// holds a worker only while a piece is made. A more() that throws cuts the
// answer short: the client sees it unfinished.
struct Response {
    Response() = default;
    Response(int s, Headers h, std::string b = {}, std::shared_ptr<EventStream> e = nullptr)
        : status(s), headers(std::move(h)), body(std::move(b)), stream(std::move(e))
    {
    }

    int status = 200;
    Headers headers;
    std::string body;
    std::shared_ptr<EventStream> stream;
    std::function<std::string()> more;
};

// Runs on one of the server's workers, several at a time: what handlers
// share, they guard.
using Handler = std::function<Response(const Request&)>;

// One live stream of server-sent events, between a producer of ours (any
// thread) and the server, which sends it on one connection. The producer
// pushes whole events ("id: 7\ndata: ...\n\n") and may close(); the stream
// ends (closed() holds, push() takes nothing more) when it is closed, when
// its client goes away or sends anything, when the server stops, when the
// server refuses it (too many streams open: the request is answered 503),
// or when the client reads so slowly that more than the server's bound is
// waiting for it: a client that comes back resumes with Last-Event-ID.
// The server adds a comment line (": keep-alive") every so often of itself.
class EventStream {
public:
    EventStream() = default;
    EventStream(const EventStream&) = delete;
    EventStream& operator=(const EventStream&) = delete;

    // Queues text for the client; false, taking nothing, once it has ended.
    bool push(std::string text);
    // Ends the stream once everything pushed before has been sent.
    void close();
    bool closed() const;

private:
    friend class StreamLink;  // the server's side: streamlink.h
    enum class State { Open, Closing, Ended };

    bool add(std::string text);

    // wake_ is called under the lock: once the server has unhooked it, no
    // call of it is under way or comes, so the server may go.
    mutable std::mutex mutex_;
    State state_ = State::Open;
    std::string waiting_;     // pushed, not yet taken by the server
    std::size_t inFlight_ = 0;  // taken, not yet written
    std::size_t bound_ = 1 << 20;
    std::function<void()> wake_;
};

}  // namespace web
