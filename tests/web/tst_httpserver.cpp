// The web face's HTTP server, driven over loopback with plain sockets (and a
// TLS client for the TLS case): answers, keep-alive, the limits and
// deadlines, streams, the connection cap, stopping. Every server is the
// test's own, on 127.0.0.1 (or ::1) at a port the system chose.

#include "check.h"
#include "deadline.h"
#include "httpserver.h"
#include "platform.h"
#include "stopsignal.h"
#include "tempfolder.h"
#include "waituntil.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- the test's side of the wire

// A client connection: what it sends goes out at once; what it receives is
// read with a time limit, never blocking past it.
class Client {
public:
    explicit Client(int port, const char* address = "127.0.0.1", asio::ssl::context* tls = nullptr)
        : socket_(io_), port_(port)
    {
        connect(address, tls);
    }
    // Its socket made, not yet connected (connect()).
    struct Unconnected {};
    Client(int port, Unconnected) : socket_(io_, tcp::v4()), port_(port) {}

    void connect(const char* address = "127.0.0.1", asio::ssl::context* tls = nullptr)
    {
        boost::system::error_code error;
        socket_.connect({asio::ip::make_address(address), static_cast<unsigned short>(port_)}, error);
        connected_ = !error;
        if (connected_ && tls) {
            tls_.emplace(socket_, *tls);
            tls_->handshake(asio::ssl::stream_base::client, error);
            connected_ = !error;
        }
    }

    bool connected() const { return connected_; }
    SSL* tlsHandle() { return tls_ ? tls_->native_handle() : nullptr; }

    bool send(const std::string& bytes)
    {
        boost::system::error_code error;
        if (tls_)
            asio::write(*tls_, asio::buffer(bytes), error);
        else
            asio::write(socket_, asio::buffer(bytes), error);
        return !error;
    }

    // Reads until done(received) holds, the server ends the connection, or
    // `limit` passes; returns what came (and keeps nothing).
    std::string receive(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 5s)
    {
        const auto end = Clock::now() + limit;
        while (!done(received_) && !ended_ && Clock::now() < end) {
            auto onRead = [this](const boost::system::error_code& error, std::size_t n) {
                if (error)
                    ended_ = true;
                else
                    received_.append(chunk_, n);
            };
            if (tls_)
                tls_->async_read_some(asio::buffer(chunk_), onRead);
            else
                socket_.async_read_some(asio::buffer(chunk_), onRead);
            io_.restart();
            io_.run_until(end);
            if (!io_.stopped()) {
                boost::system::error_code ignored;
                socket_.cancel(ignored);
                io_.run();
                ended_ = false;  // the cancel, not the server
            }
        }
        return std::exchange(received_, {});
    }

    // Everything up to the server's end of the connection, within `limit`.
    std::string receiveAll(std::chrono::milliseconds limit = 5s)
    {
        return receive([](const std::string&) { return false; }, limit);
    }

    // Whether the server ended the connection within `limit`; what came
    // meanwhile goes to *received.
    bool endsWithin(std::chrono::milliseconds limit, std::string* received = nullptr)
    {
        std::string text = receiveAll(limit);
        if (received)
            *received = text;
        return ended_;
    }

    void close()
    {
        boost::system::error_code ignored;
        socket_.close(ignored);
    }

private:
    asio::io_context io_;
    tcp::socket socket_;
    int port_;
    std::optional<asio::ssl::stream<tcp::socket&>> tls_;
    bool connected_ = false;
    bool ended_ = false;
    std::string received_;
    char chunk_[16 * 1024];
};

// An answer as it came: status, head, body (chunks joined), and the bytes
// after the head as they came.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    std::string raw;
    bool hasField(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

std::size_t contentLength(const std::string& head)
{
    const std::size_t at = head.find("\r\nContent-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
}

// The chunks of a chunked body joined, as far as they have come; *last
// tells whether the last chunk came.
std::string unchunk(const std::string& bytes, bool* last = nullptr)
{
    std::string body;
    std::size_t at = 0;
    if (last)
        *last = false;
    for (;;) {
        const std::size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string::npos)
            return body;
        const std::size_t size = std::stoul(bytes.substr(at, lineEnd - at), nullptr, 16);
        if (size == 0) {
            if (last)
                *last = true;
            return body;
        }
        if (bytes.size() < lineEnd + 2 + size + 2)
            return body;
        body += bytes.substr(lineEnd + 2, size);
        at = lineEnd + 2 + size + 2;
    }
}

// The first answer in `bytes`; nullopt while it has not all come (a head
// without Content-Length or chunks counts as whole: HEAD, a stream's head).
std::optional<Answer> firstAnswer(const std::string& bytes, std::size_t* used = nullptr, bool wholeBody = true)
{
    const std::size_t headEnd = bytes.find("\r\n\r\n");
    if (headEnd == std::string::npos || bytes.compare(0, 5, "HTTP/") != 0)
        return std::nullopt;
    Answer answer;
    answer.head = bytes.substr(0, headEnd + 2);
    answer.status = std::atoi(bytes.c_str() + 9);
    const std::string rest = bytes.substr(headEnd + 4);
    answer.raw = rest;
    if (answer.hasField("Transfer-Encoding: chunked")) {
        bool last = false;
        answer.body = unchunk(rest, &last);
        if (wholeBody && !last)
            return std::nullopt;
    } else {
        const std::size_t length = wholeBody ? contentLength(answer.head) : 0;
        if (rest.size() < length)
            return std::nullopt;
        answer.body = rest.substr(0, length);
        if (used)
            *used = headEnd + 4 + length;
    }
    return answer;
}

Answer readAnswer(Client& client, std::chrono::milliseconds limit = 5s)
{
    const std::string bytes = client.receive([](const std::string& b) { return firstAnswer(b).has_value(); }, limit);
    return firstAnswer(bytes).value_or(Answer{});
}

// A stream's head and what of its body has come.
Answer readStreamHead(Client& client)
{
    const std::string bytes =
        client.receive([](const std::string& b) { return firstAnswer(b, nullptr, false).has_value(); });
    return firstAnswer(bytes, nullptr, false).value_or(Answer{});
}

std::string get(const std::string& target, const std::string& extra = {})
{
    return "GET " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// ---- the server's side

// A server of the test's own, run on a thread of its own until it goes.
class TestServer {
public:
    TestServer(web::HttpServer::Options options, web::Handler handler)
        : server_(std::move(options), std::move(handler)), thread_([this] {
              runThread_ = testplatform::currentThreadId();
              server_.run();
          })
    {
    }
    ~TestServer()
    {
        server_.stop();
        thread_.join();
    }
    int port() const { return server_.port(); }
    web::HttpServer& server() { return server_; }
    // The thread that does the server's network work.
    std::int64_t networkThread() const
    {
        waitUntil([this] { return runThread_ != 0; });
        return runThread_;
    }

private:
    web::HttpServer server_;
    std::atomic<std::int64_t> runThread_{0};
    std::thread thread_;
};

web::HttpServer::Options testOptions()
{
    web::HttpServer::Options options;
    options.headersOnEveryAnswer = {{"X-Frame-Options", "DENY"}};
    return options;
}

// The example handler: says back what it was asked.
web::Response echo(const web::Request& request)
{
    web::Response response;
    response.headers = {{"Content-Type", "text/plain"}};
    response.body = request.method + " " + request.path() + " [" + request.query() + "] from " +
                    request.clientAddress + (request.tls ? " tls" : " plain") + " HTTP/" +
                    (request.version == 10 ? "1.0" : "1.1") + " x=" + request.header("x-test") +
                    " body=" + request.body;
    return response;
}

// Streams that the handler opened, for the test to push to.
class Streams {
public:
    std::shared_ptr<web::EventStream> open()
    {
        auto stream = std::make_shared<web::EventStream>();
        std::lock_guard lock(mutex_);
        streams_.push_back(stream);
        return stream;
    }
    std::size_t count() const
    {
        std::lock_guard lock(mutex_);
        return streams_.size();
    }
    std::shared_ptr<web::EventStream> operator[](std::size_t i) const
    {
        std::lock_guard lock(mutex_);
        return streams_.at(i);
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<web::EventStream>> streams_;
};

// echo(), and a stream for /events.
web::Handler withStreams(Streams& streams)
{
    return [&streams](const web::Request& request) {
        if (request.path() != "/events")
            return echo(request);
        web::Response response;
        response.stream = streams.open();
        response.stream->push("retry: 1000\n\n");
        return response;
    };
}

// ---- the cases

void answersAndKeepsConnections()
{
    TestServer server(testOptions(), echo);
    CHECK(server.port() > 0);

    Client client(server.port());
    CHECK(client.connected());
    client.send(get("/a/b?c=1&d", "X-TEST: yes\r\n"));
    Answer answer = readAnswer(client);
    CHECK_EQ(std::to_string(answer.status), "200");
    CHECK_EQ(answer.body, "GET /a/b [c=1&d] from 127.0.0.1 plain HTTP/1.1 x=yes body=");
    CHECK(answer.hasField("Content-Type: text/plain"));
    CHECK(answer.hasField("X-Frame-Options: DENY"));

    // The same connection again, with a body.
    client.send("POST /form HTTP/1.1\r\nHost: test\r\nContent-Length: 5\r\n\r\nhello");
    CHECK_EQ(readAnswer(client).body, "POST /form [] from 127.0.0.1 plain HTTP/1.1 x= body=hello");

    // HEAD: GET's fields, its length, no body: the next answer follows the head at once.
    client.send("HEAD /h HTTP/1.1\r\nHost: test\r\n\r\n" + get("/after"));
    const std::string both = client.receive([](const std::string& b) {
        return b.find("\r\n\r\n") != std::string::npos && b.find("body=", b.find("\r\n\r\n")) != std::string::npos;
    });
    const std::string headAnswer = both.substr(0, both.find("\r\n\r\n") + 4);
    web::Request asGet;
    asGet.method = "GET";
    asGet.target = "/h";
    asGet.clientAddress = "127.0.0.1";
    CHECK(headAnswer.find("\r\nContent-Length: " + std::to_string(echo(asGet).body.size()) + "\r\n") !=
          std::string::npos);
    CHECK_EQ(both.substr(headAnswer.size(), 15), "HTTP/1.1 200 OK");

    // Two requests in one piece: two answers, in order.
    client.send(get("/one") + get("/two"));
    const std::string two = client.receive([](const std::string& b) { return b.find("/two") != std::string::npos; });
    CHECK(two.find("/one") != std::string::npos && two.find("/one") < two.find("/two"));

    // "100 Continue" for a client that waits for it before its body.
    client.send("POST /c HTTP/1.1\r\nHost: test\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
    CHECK_EQ(client.receive([](const std::string& b) { return b.size() >= 25; }), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("ok");
    CHECK_EQ(readAnswer(client).body, "POST /c [] from 127.0.0.1 plain HTTP/1.1 x= body=ok");

    // HTTP/1.0: closed after the answer, unless it asks to keep it.
    Client old(server.port());
    old.send("GET /old HTTP/1.0\r\n\r\n");
    std::string received;
    CHECK(old.endsWithin(3s, &received));
    CHECK_EQ(received.substr(0, 15), "HTTP/1.0 200 OK");
    CHECK(received.find("body=") != std::string::npos);
    Client kept(server.port());
    kept.send("GET /1 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    CHECK(readAnswer(kept).hasField("Connection: keep-alive"));
    kept.send("GET /2 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    CHECK_EQ(readAnswer(kept).body, "GET /2 [] from 127.0.0.1 plain HTTP/1.0 x= body=");
}

// What the server answers itself: the status, the fields for every
// answer, and the connection closed; and the next client is served.
void refusesBadRequests()
{
    TestServer server(testOptions(), echo);
    const std::string longField = "X-Long: " + std::string(9000, 'a') + "\r\n";
    struct Row {
        const char* name;
        std::string bytes;
        int status;
    };
    const Row rows[] = {
        {"garbage", std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03 \r\n\r\n", 16), 400},
        {"no-version", "GET /\r\n\r\n", 400},
        {"unknown-version", "GET / HTTP/2.5\r\n\r\n", 400},
        {"space-in-field-name", "GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
        {"bad-content-length", "POST / HTTP/1.1\r\nContent-Length: 12x\r\n\r\n", 400},
        {"header-over-limit", get("/", longField), 431},
        {"header-over-limit-in-line-and-fields",
         get("/" + std::string(5000, 't'), "X-Long: " + std::string(5000, 'f') + "\r\n"), 431},
        {"body-announced-over-limit", "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n", 413},
        {"body-over-limit-sent-whole",
         "POST / HTTP/1.1\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'b'), 413},
        {"chunked-body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411},
        {"chunked-and-length",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400},
    };
    for (const Row& row : rows) {
        Client client(server.port());
        client.send(row.bytes);
        std::string received;
        const bool ended = client.endsWithin(5s, &received);
        const std::optional<Answer> answer = firstAnswer(received);
        CHECK_EQ(std::string(row.name) + " " + (answer ? std::to_string(answer->status) : "no answer"),
                 std::string(row.name) + " " + std::to_string(row.status));
        CHECK_EQ(std::string(row.name) + (answer && answer->hasField("X-Frame-Options: DENY") ? " with" : " without"),
                 std::string(row.name) + " with");
        CHECK_EQ(std::string(row.name) + (ended ? " closed" : " open"), std::string(row.name) + " closed");
        Client next(server.port());
        next.send(get("/next"));
        CHECK_EQ(std::string(row.name) + " then " + std::to_string(readAnswer(next).status),
                 std::string(row.name) + " then 200");
    }
}

// The whole request within its deadline, however slowly it trickles in;
// a connection with nothing to do is closed after the idle time.
void keepsDeadlines()
{
    web::HttpServer::Options options = testOptions();
    options.requestTimeout = 1s;
    options.idleTimeout = 2500ms;
    TestServer server(options, echo);

    // One byte every 200 ms: cut at the deadline with 408.
    {
        Client slow(server.port());
        const auto start = Clock::now();
        const std::string request = get("/slow", "X-Pad: " + std::string(40, 'p') + "\r\n");
        std::string received;
        for (std::size_t i = 0; i < request.size() && received.empty(); ++i) {
            slow.send(request.substr(i, 1));
            received = slow.receive([](const std::string& b) { return !b.empty(); }, 200ms);
        }
        const auto took = Clock::now() - start;
        received += slow.receive([](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; });
        CHECK_EQ(received.substr(0, 12), "HTTP/1.1 408");
        CHECK(received.find("X-Frame-Options: DENY") != std::string::npos);
        CHECK(took >= 900ms && took < 2500ms);
    }

    // A client that connects and says nothing: closed at the deadline, unanswered.
    {
        Client silent(server.port());
        const auto start = Clock::now();
        std::string received;
        CHECK(silent.endsWithin(5s, &received));
        CHECK_EQ(received, "");
        CHECK(Clock::now() - start >= 900ms && Clock::now() - start < 2500ms);
    }

    // Between requests the idle time counts, not the request's deadline;
    // then the connection is closed.
    {
        Client idle(server.port());
        idle.send(get("/first"));
        CHECK_EQ(std::to_string(readAnswer(idle).status), "200");
        std::this_thread::sleep_for(1500ms);
        idle.send(get("/second"));
        CHECK_EQ(std::to_string(readAnswer(idle).status), "200");
        const auto start = Clock::now();
        CHECK(idle.endsWithin(6s));
        const auto took = Clock::now() - start;
        CHECK(took >= 2s && took < 4s);
    }
}

void servesStreams()
{
    web::HttpServer::Options options = testOptions();
    options.workers = 2;
    options.maxStreams = 3;
    options.streamCommentInterval = 300ms;
    options.idleTimeout = 1s;
    Streams streams;
    // /slow holds its worker until the test opens the gate (10 s at most).
    std::mutex gateMutex;
    std::condition_variable gateOpened;
    bool gateOpen = false;
    const web::Handler streaming = withStreams(streams);
    TestServer server(options, [&](const web::Request& request) {
        if (request.path() == "/slow") {
            std::unique_lock lock(gateMutex);
            gateOpened.wait_for(lock, 10s, [&] { return gateOpen; });
        }
        return streaming(request);
    });

    Client a(server.port());
    a.send(get("/events"));
    const Answer head = readStreamHead(a);
    CHECK_EQ(std::to_string(head.status), "200");
    CHECK(head.hasField("Content-Type: text/event-stream"));
    CHECK(head.hasField("Transfer-Encoding: chunked"));
    CHECK(head.hasField("X-Frame-Options: DENY"));
    CHECK(waitUntil([&] { return streams.count() == 1; }));
    CHECK(streams[0]->push("id: 1\ndata: one\n\n"));
    std::string bytes = head.raw;  // chunked
    const auto has = [&bytes, &a](const std::string& text) {
        const std::string more =
            a.receive([&](const std::string& b) { return unchunk(bytes + b).find(text) != std::string::npos; });
        bytes += more;
        return unchunk(bytes).find(text) != std::string::npos;
    };
    CHECK(has("retry: 1000\n\nid: 1\ndata: one\n\n"));
    // Open past the idle time, with the server's comments.
    std::this_thread::sleep_for(1200ms);
    CHECK(has(": keep-alive\n\n"));
    CHECK(!streams[0]->closed());

    // Every worker busy with a slow request: the stream goes on.
    Client slow1(server.port()), slow2(server.port());
    slow1.send(get("/slow"));
    slow2.send(get("/slow"));
    std::this_thread::sleep_for(100ms);
    CHECK(streams[0]->push("data: while busy\n\n"));
    CHECK(has("data: while busy\n\n"));
    {
        std::lock_guard lock(gateMutex);
        gateOpen = true;
    }
    gateOpened.notify_all();
    CHECK_EQ(std::to_string(readAnswer(slow1).status) + " " + std::to_string(readAnswer(slow2).status), "200 200");

    // More streams than workers: the workers are free for other requests.
    Client b(server.port()), c(server.port());
    b.send(get("/events"));
    CHECK_EQ(std::to_string(readStreamHead(b).status), "200");
    CHECK(waitUntil([&] { return streams.count() == 2; }));  // streams[1] is b's
    c.send(get("/events"));
    CHECK_EQ(std::to_string(readStreamHead(c).status), "200");
    Client plain(server.port());
    plain.send(get("/plain"));
    const auto asked = Clock::now();
    CHECK_EQ(std::to_string(readAnswer(plain, 2s).status), "200");
    CHECK(Clock::now() - asked < 1s);

    // One over the cap: 503, its stream ended.
    Client d(server.port());
    d.send(get("/events"));
    std::string refused;
    CHECK(d.endsWithin(5s, &refused));
    CHECK_EQ(refused.substr(0, 12), "HTTP/1.1 503");
    CHECK(refused.find("X-Frame-Options: DENY") != std::string::npos);
    CHECK(waitUntil([&] { return streams.count() == 4 && streams[3]->closed(); }));

    // Closed by the producer: the last chunk, then the connection ends.
    streams[0]->push("data: last\n\n");
    streams[0]->close();
    CHECK(!streams[0]->push("data: too late\n\n"));
    std::string rest;
    CHECK(a.endsWithin(5s, &rest));
    bool last = false;
    const std::string body = unchunk(bytes + rest, &last);
    CHECK(last);
    CHECK(body.find("data: last\n\n") != std::string::npos && body.find("too late") == std::string::npos);

    // Its client gone: the stream says so.
    b.close();
    CHECK(waitUntil([&] { return streams[1]->closed(); }));

    // Room again for a new one; HTTP/1.0 gets it unchunked, ended by the close.
    Client e(server.port());
    e.send("GET /events HTTP/1.0\r\n\r\n");
    const Answer old = readStreamHead(e);
    CHECK_EQ(std::to_string(old.status), "200");
    CHECK(!old.hasField("Transfer-Encoding: chunked"));
    CHECK(waitUntil([&] { return streams.count() == 5; }));
    streams[4]->push("data: 1.0\n\n");
    streams[4]->close();
    std::string oldRest;
    CHECK(e.endsWithin(5s, &oldRest));
    CHECK_EQ(old.raw + oldRest, "retry: 1000\n\ndata: 1.0\n\n");
}

// A client that reads nothing: its stream is ended once the bound is
// passed, instead of holding ever more for it.
void endsStreamsNobodyReads()
{
    web::HttpServer::Options options = testOptions();
    options.maxStreamBacklog = 64 * 1024;
    Streams streams;
    TestServer server(options, withStreams(streams));
    Client reader(server.port());
    reader.send(get("/events"));
    CHECK(waitUntil([&] { return streams.count() == 1; }));
    // 16 KiB a millisecond, which the server writes on as it comes until
    // the system's socket buffers (some megabytes) are full.
    const std::string piece = "data: " + std::string(16 * 1024 - 8, 'x') + "\n\n";
    std::size_t pushed = 0;
    const auto end = Clock::now() + 30s;
    while (pushed < 4096 && Clock::now() < end && streams[0]->push(piece)) {
        ++pushed;
        std::this_thread::sleep_for(1ms);
    }
    CHECK(streams[0]->closed());
    CHECK(pushed > 4 && pushed < 4096);
    std::printf("stream ended after %zu KiB pushed\n", pushed * piece.size() / 1024);
}

// An answer in pieces: each piece asked for once the one before is written;
// the body chunked under HTTP/1.1, up to the connection's end under
// HTTP/1.0, none for HEAD; a client that does not read holds the pieces back,
// and one that goes stops them; a piece that fails cuts the answer short.
void answersInPieces()
{
    std::atomic<int> asked = 0;
    const std::string big(64 * 1024, 'p');
    TestServer server(testOptions(), [&](const web::Request& request) {
        web::Response response(200, {{"Content-Type", "text/plain"}}, "begin;");
        const std::string path = request.path();
        auto left = std::make_shared<int>(path == "/many" ? 2000 : 3);
        response.more = [&asked, &big, path, left]() -> std::string {
            ++asked;
            if (*left == 0)
                return {};
            if (path == "/fails" && *left == 1)
                throw std::runtime_error("the rows are gone");
            --*left;
            return path == "/many" ? big : "piece " + std::to_string(*left) + ";";
        };
        return response;
    });
    const std::string whole = "begin;piece 2;piece 1;piece 0;";

    Client chunked(server.port());
    chunked.send(get("/three"));
    std::string raw;
    CHECK(chunked.endsWithin(5s, &raw));
    const std::optional<Answer> answer = firstAnswer(raw);
    CHECK(answer && answer->status == 200 && answer->hasField("Transfer-Encoding: chunked"));
    CHECK_EQ(answer ? answer->body : "", whole);
    CHECK(answer && answer->hasField("X-Frame-Options: DENY"));
    CHECK_EQ(std::to_string(asked.load()), "4");

    Client old(server.port());
    old.send("GET /three HTTP/1.0\r\nHost: test\r\n\r\n");
    CHECK(old.endsWithin(5s, &raw));
    CHECK(raw.find("Transfer-Encoding") == std::string::npos && raw.find("Content-Length") == std::string::npos);
    CHECK_EQ(raw.substr(raw.find("\r\n\r\n") + 4), whole);

    Client head(server.port());
    asked = 0;
    head.send("HEAD /three HTTP/1.1\r\nHost: test\r\n\r\n");
    CHECK(head.endsWithin(5s, &raw));
    const std::optional<Answer> headAnswer = firstAnswer(raw, nullptr, false);
    CHECK(headAnswer && headAnswer->status == 200 && headAnswer->raw.empty());
    CHECK_EQ(std::to_string(asked.load()), "0");

    Client cut(server.port());
    cut.send(get("/fails"));
    CHECK(cut.endsWithin(5s, &raw));
    bool last = true;
    CHECK_EQ(unchunk(raw.substr(raw.find("\r\n\r\n") + 4), &last), "begin;piece 2;piece 1;");
    CHECK(!last);

    // 128 MiB asked for and not read: the server stops at what the socket
    // buffers hold, and asks nothing more once the client has gone.
    Client idle(server.port());
    asked = 0;
    idle.send(get("/many"));
    std::this_thread::sleep_for(1s);
    const int whileIdle = asked.load();
    CHECK(whileIdle > 0 && whileIdle < 1000);
    idle.close();
    std::this_thread::sleep_for(500ms);
    const int afterClose = asked.load();
    std::this_thread::sleep_for(500ms);
    CHECK_EQ(std::to_string(asked.load()), std::to_string(afterClose));
    std::printf("a client that reads nothing held the answer at %d pieces of 64 KiB\n", whileIdle);
}

// ---- TLS

struct TlsFiles {
    TempFolder folder;
    std::string certificate = folder.file("cert.pem"), key = folder.file("key.pem"),
                otherKey = folder.file("other.pem"), garbage = folder.file("garbage.pem");
    X509* certificateX509 = nullptr;

    TlsFiles()
    {
        EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        EVP_PKEY* other = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        certificateX509 = selfSigned(pkey);
        write(key, [&](BIO* b) { return PEM_write_bio_PrivateKey(b, pkey, nullptr, nullptr, 0, nullptr, nullptr); });
        write(otherKey,
              [&](BIO* b) { return PEM_write_bio_PrivateKey(b, other, nullptr, nullptr, 0, nullptr, nullptr); });
        write(certificate, [&](BIO* b) { return PEM_write_bio_X509(b, certificateX509); });
        write(garbage, [](BIO* b) { return BIO_puts(b, "-----BEGIN CERTIFICATE-----\nnot base64\n") > 0 ? 1 : 0; });
        EVP_PKEY_free(pkey);
        EVP_PKEY_free(other);
    }
    ~TlsFiles() { X509_free(certificateX509); }

    static X509* selfSigned(EVP_PKEY* pkey)
    {
        X509* x = X509_new();
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
        X509_gmtime_adj(X509_getm_notBefore(x), -60);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600);
        X509_set_pubkey(x, pkey);
        X509_NAME* name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(x, name);
        X509_sign(x, pkey, EVP_sha256());
        return x;
    }

    static void write(const std::string& path, const std::function<int(BIO*)>& what)
    {
        BIO* b = BIO_new_file(path.c_str(), "w");
        CHECK(b && what(b) == 1);
        BIO_free(b);
    }
};

std::string serverError(const std::string& certificate, const std::string& key)
{
    web::HttpServer::Options options = testOptions();
    options.certificateFile = certificate;
    options.keyFile = key;
    try {
        web::HttpServer server(options, echo);
        return "started";
    } catch (const web::TlsFileError& e) {
        return e.what();
    }
}

void servesTls()
{
    const TlsFiles files;
    web::HttpServer::Options options = testOptions();
    options.certificateFile = files.certificate;
    options.keyFile = files.key;
    options.requestTimeout = 1s;
    TestServer server(options, echo);
    CHECK(server.server().tls());

    asio::ssl::context clientContext(asio::ssl::context::tls_client);
    clientContext.set_verify_mode(asio::ssl::verify_none);
    Client client(server.port(), "127.0.0.1", &clientContext);
    CHECK(client.connected());
    X509* presented = client.tlsHandle() ? SSL_get1_peer_certificate(client.tlsHandle()) : nullptr;
    CHECK(presented && X509_cmp(presented, files.certificateX509) == 0);
    X509_free(presented);
    client.send(get("/secret", "X-Test: t\r\n"));
    CHECK_EQ(readAnswer(client).body, "GET /secret [] from 127.0.0.1 tls HTTP/1.1 x=t body=");
    client.send(get("/again"));
    CHECK_EQ(std::to_string(readAnswer(client).status), "200");

    // Plain HTTP at a TLS port, and a TLS client that stalls: closed, the server stays.
    Client plain(server.port());
    plain.send(get("/"));
    CHECK(plain.endsWithin(3s));
    Client stalled(server.port());
    CHECK(stalled.endsWithin(3s));
    Client after(server.port(), "127.0.0.1", &clientContext);
    after.send(get("/after"));
    CHECK_EQ(std::to_string(readAnswer(after).status), "200");

    // Files that cannot be used: named in the message, with the reason.
    const std::string missing = files.folder.file("missing.pem");
    const std::string folder = utf8(files.folder.path());
    struct Row {
        std::string certificate, key, message;  // a message ending in ": " is the start of it
    };
    const Row rows[] = {
        {missing, files.key, "cannot load the TLS certificate " + missing + ": there is no such file"},
        {folder, files.key, "cannot load the TLS certificate " + folder + ": it is a folder"},
        {files.garbage, files.key, "cannot load the TLS certificate " + files.garbage + ": "},
        {files.key, files.key, "cannot load the TLS certificate " + files.key + ": "},
        {files.certificate, missing, "cannot load the TLS key " + missing + ": there is no such file"},
        {files.certificate, files.certificate, "cannot load the TLS key " + files.certificate + ": "},
        {files.certificate, files.otherKey,
         "the TLS key " + files.otherKey + " does not belong to the certificate " + files.certificate},
        {files.certificate, "", "a TLS certificate " + files.certificate + " without its key file"},
    };
    for (const Row& row : rows) {
        const std::string error = serverError(row.certificate, row.key);
        const bool start = row.message.back() == ' ';
        CHECK_EQ(start ? error.substr(0, row.message.size()) : error, row.message);
        CHECK(!start || error.size() > row.message.size());
    }
}

// ---- the rest

void capsConnections()
{
    web::HttpServer::Options options = testOptions();
    options.maxConnections = 3;
    TestServer server(options, echo);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<Client>(server.port()));
        held.back()->send(get("/held"));
        CHECK_EQ(std::to_string(readAnswer(*held.back()).status), "200");
    }
    Client over(server.port());
    std::string received;
    CHECK(over.endsWithin(2s, &received));
    CHECK_EQ(received, "");

    held.front()->close();
    bool served = false;
    for (int attempt = 0; attempt < 40 && !served; ++attempt) {
        Client again(server.port());
        again.send(get("/again"));
        served = readAnswer(again, 1s).status == 200;
        if (!served)
            std::this_thread::sleep_for(50ms);
    }
    CHECK(served);
}

// What a handler may get wrong: it throws, or answers with a field that
// would split the head (500, told to the log); it sets the framing itself,
// or gives a 204 a body (the server's framing holds, the connection stays
// usable).
void answersHandlerFaults()
{
    std::mutex mutex;
    std::vector<std::string> logged;
    web::HttpServer::Options options = testOptions();
    options.log = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        logged.push_back(text);
    };
    TestServer server(options, [](const web::Request& request) -> web::Response {
        if (request.path() == "/throws")
            throw std::runtime_error("journal locked");
        if (request.path() == "/split")
            return {200, {{"X-Injected", "a\r\nSet-Cookie: b"}}, "body", nullptr};
        if (request.path() == "/nothing")
            return {204, {{"Content-Length", "99"}, {"Connection", "close"}}, "ignored", nullptr};
        return {200, {{"Transfer-Encoding", "chunked"}}, "plain", nullptr};
    });
    for (const char* target : {"/throws", "/split"}) {
        Client client(server.port());
        client.send(get(target));
        const Answer answer = readAnswer(client);
        CHECK_EQ(std::string(target) + " " + std::to_string(answer.status), std::string(target) + " 500");
        CHECK(answer.head.find("Set-Cookie") == std::string::npos);
    }
    {
        std::lock_guard lock(mutex);
        CHECK(logged.size() == 2 && logged[0] == "the handler of GET /throws failed: journal locked");
    }

    Client client(server.port());
    client.send(get("/nothing") + get("/framed"));
    const std::string both = client.receive([](const std::string& b) { return b.find("plain") != std::string::npos; });
    CHECK_EQ(both.substr(0, both.find("\r\n\r\n") + 4), "HTTP/1.1 204 No Content\r\nX-Frame-Options: DENY\r\n\r\n");
    CHECK_EQ(both.substr(both.find("\r\n\r\n") + 4),
             "HTTP/1.1 200 OK\r\nX-Frame-Options: DENY\r\nContent-Length: 5\r\n\r\nplain");
}

// Addresses: IPv6 too; what is no address, or is taken, is refused.
void listens()
{
    try {
        web::HttpServer::Options options = testOptions();
        options.address = "::1";
        TestServer server(options, echo);
        Client client(server.port(), "::1");
        client.send(get("/six"));
        CHECK_EQ(readAnswer(client).body, "GET /six [] from ::1 plain HTTP/1.1 x= body=");
    } catch (const web::ListenError& e) {
        std::printf("SKIP IPv6: %s\n", e.what());
    }

    web::HttpServer::Options options = testOptions();
    options.address = "localhost";
    try {
        web::HttpServer server(options, echo);
        CHECK(!"a host name taken as an address");
    } catch (const web::ListenError& e) {
        CHECK_EQ(e.what(), "cannot listen on localhost port 0: localhost is no IPv4 or IPv6 address");
    }
    TestServer taken(testOptions(), echo);
    options.address = "127.0.0.1";
    options.port = taken.port();
    try {
        web::HttpServer server(options, echo);
        CHECK(!"a port in use taken again");
    } catch (const web::ListenError& e) {
        const std::string prefix = "cannot listen on 127.0.0.1 port " + std::to_string(taken.port()) + ": ";
        CHECK_EQ(std::string(e.what()).substr(0, prefix.size()), prefix);
    }
}

// Clients connected, a stream open, nothing happening: the network thread
// sleeps (the stream's comment is 20 s away, the idle close 60 s).
void sleepsAtRest()
{
    Streams streams;
    TestServer server(testOptions(), withStreams(streams));
    Client idle(server.port()), streaming(server.port());
    idle.send(get("/"));
    CHECK_EQ(std::to_string(readAnswer(idle).status), "200");
    streaming.send(get("/events"));
    CHECK_EQ(std::to_string(readStreamHead(streaming).status), "200");
    const std::int64_t thread = server.networkThread();
    std::this_thread::sleep_for(200ms);  // what the answers set off has settled
    const long before = testplatform::threadWakeups(thread);
    if (before < 0) {
        std::printf("SKIP sleepsAtRest: this system does not count a thread's wakeups\n");
        return;
    }
    std::this_thread::sleep_for(1500ms);
    const long rested = testplatform::threadWakeups(thread);
    CHECK_EQ(std::to_string(rested - before) + " wakeups at rest", "0 wakeups at rest");
    // The count does see the thread work.
    streams[0]->push("data: now\n\n");
    CHECK(!streaming.receive([](const std::string& b) { return b.find("now") != std::string::npos; }).empty());
    CHECK(waitUntil([&] { return testplatform::threadWakeups(thread) > rested; }, 1s));
}

// No file descriptor left for the connection the system has accepted: the
// server tries again every so often (not at once and again), and takes it
// once there is one.
void waitsOutNoDescriptorsLeft()
{
    TestServer server(testOptions(), echo);
    const std::int64_t thread = server.networkThread();
    Client client(server.port(), Client::Unconnected{});
    // Read before and after: reading takes a descriptor.
    const long wakeups = testplatform::threadWakeups(thread), cpuMs = testplatform::threadCpuMs(thread);
    const bool limited = testplatform::withNoSocketLeft([&] {
        client.connect();
        std::this_thread::sleep_for(500ms);
    });
    const long woken = testplatform::threadWakeups(thread) - wakeups;
    const long busyMs = testplatform::threadCpuMs(thread) - cpuMs;
    if (!limited) {
        std::printf("SKIP waitsOutNoDescriptorsLeft: this system has no descriptor limit to set\n");
        return;
    }
    CHECK(client.connected());
    if (wakeups >= 0) {
        const std::string seen = std::to_string(woken) + " wakeups, " + std::to_string(busyMs) + " ms busy";
        CHECK_EQ(seen + (woken >= 3 && woken <= 25 && busyMs < 100 ? " (retries)" : " (not so)"), seen + " (retries)");
    }
    client.send(get("/late"));
    CHECK_EQ(std::to_string(readAnswer(client).status), "200");
}

// A stop asked for as Ctrl+C asks for it: every client closed, streams
// ended, run() back, within a second.
void stops()
{
    web::HttpServer::Options options = testOptions();
    Streams streams;
    web::HttpServer server(options, withStreams(streams));
    net::StopSignal stop;
    std::atomic<bool> running = true;
    std::thread thread([&] {
        server.run(stop);
        running = false;
    });
    Client idle(server.port()), streaming(server.port()), silent(server.port());
    idle.send(get("/"));
    CHECK_EQ(std::to_string(readAnswer(idle).status), "200");
    streaming.send(get("/events"));
    CHECK_EQ(std::to_string(readStreamHead(streaming).status), "200");

    const auto asked = Clock::now();
    stop.request();
    CHECK(waitUntil([&] { return !running; }, 1s));
    CHECK(Clock::now() - asked < 1s);
    thread.join();
    CHECK(idle.endsWithin(1s));
    CHECK(streaming.endsWithin(1s));
    CHECK(silent.endsWithin(1s));
    CHECK(streams[0]->closed());
    CHECK(!streams[0]->push("data: x\n\n"));
}

}  // namespace

int main()
{
    const Deadline deadline(150s, "tst_httpserver");
    return runTests({
        {"answersAndKeepsConnections", answersAndKeepsConnections},
        {"refusesBadRequests", refusesBadRequests},
        {"keepsDeadlines", keepsDeadlines},
        {"servesStreams", servesStreams},
        {"endsStreamsNobodyReads", endsStreamsNobodyReads},
        {"answersInPieces", answersInPieces},
        {"servesTls", servesTls},
        {"capsConnections", capsConnections},
        {"answersHandlerFaults", answersHandlerFaults},
        {"listens", listens},
        {"sleepsAtRest", sleepsAtRest},
        {"waitsOutNoDescriptorsLeft", waitsOutNoDescriptorsLeft},
        {"stops", stops},
    });
}
