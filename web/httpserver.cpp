// The network library (Asio, with its TLS over OpenSSL) lives here and
// nowhere else: it compiles slowly, and the rest of the web face sees only
// http.h and httpserver.h.
#include "httpserver.h"

#include "httpmessage.h"
#include "socket.h"
#include "stopsignal.h"
#include "streamlink.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace web {

namespace {

// How long a connection that is done is read (and what comes thrown away)
// after its last answer, so that closing it does not reset it under the
// answer still on its way: a client that sent more than was read (a body
// refused with 413) would otherwise lose the answer.
constexpr std::chrono::seconds LingerTime{2};

// The bytes of a connection: plain TCP, or TLS over it.
class Transport {
public:
    using Done = std::function<void(const error_code&, std::size_t)>;
    virtual ~Transport() = default;
    virtual tcp::socket& socket() = 0;
    // Plain TCP has nothing to negotiate, so done runs inside this call, before handshake()
    // returns; for TLS it runs later, from the event loop.
    virtual void handshake(std::function<void(const error_code&)> done) { done({}); }
    virtual void readSome(asio::mutable_buffer buffer, Done done) = 0;
    virtual void writeSome(asio::const_buffer buffer, Done done) = 0;
};

class PlainTransport final : public Transport {
public:
    explicit PlainTransport(tcp::socket socket) : socket_(std::move(socket)) {}
    tcp::socket& socket() override { return socket_; }
    void readSome(asio::mutable_buffer buffer, Done done) override { socket_.async_read_some(buffer, std::move(done)); }
    void writeSome(asio::const_buffer buffer, Done done) override { socket_.async_write_some(buffer, std::move(done)); }

private:
    tcp::socket socket_;
};

class TlsTransport final : public Transport {
public:
    TlsTransport(tcp::socket socket, asio::ssl::context& context) : stream_(std::move(socket), context) {}
    // This is the TCP socket below the TLS stream, so cancel, shutdown and close act on TCP
    // directly and wait for no TLS closing exchange.
    tcp::socket& socket() override { return stream_.next_layer(); }
    void handshake(std::function<void(const error_code&)> done) override
    {
        stream_.async_handshake(asio::ssl::stream_base::server, std::move(done));
    }
    void readSome(asio::mutable_buffer buffer, Done done) override { stream_.async_read_some(buffer, std::move(done)); }
    void writeSome(asio::const_buffer buffer, Done done) override { stream_.async_write_some(buffer, std::move(done)); }

private:
    asio::ssl::stream<tcp::socket> stream_;
};

class Connection;

// What the connections share. Everything but the handler, the options and
// the pool runs on the one network thread.
struct Core {
    // The pool's size is read from the member options, not from o, which has been moved from by
    // then; this relies on options being declared before workers.
    Core(HttpServer::Options o, Handler h) : options(std::move(o)), handler(std::move(h)), workers(options.workers) {}

    const HttpServer::Options options;
    const Handler handler;
    std::optional<asio::ssl::context> tls;
    // Plain pointers that own nothing: a Connection enters itself in its constructor and leaves in
    // its destructor. What keeps it alive is the shared_ptr held by its pending callbacks.
    std::set<Connection*> connections;
    // Counts the connections whose stream_ is set; startStream() raises it and endStream() lowers
    // it, together with stream_.
    std::size_t streams = 0;
    bool stopping = false;
    // Declared after connections and streams because destroying it drops the callbacks still
    // queued, and the Connections they held then update both in their destructors.
    asio::io_context io;
    asio::thread_pool workers;  // after io: joined before io goes

    void tell(const std::string& text) const
    {
        if (options.log)
            options.log(text);
    }

    // On a worker.
    Response call(const Request& request) const
    {
        // An exception that left a pool thread would end the whole program, so whatever the
        // handler throws stops here: the log gets the reason, the client a bare 500.
        try {
            return handler(request);
        } catch (const std::exception& e) {
            tell("the handler of " + request.method + " " + request.path() + " failed: " + e.what());
        } catch (...) {
            tell("the handler of " + request.method + " " + request.path() + " failed");
        }
        return statusAnswer(500);
    }
};

// One client's connection, from accept to close: reads requests one after
// the other, hands each to a worker, writes the answers, or, for a stream,
// writes what its producer pushes until one side ends it. One timer keeps
// the deadline of whatever the connection is waiting for (phase_); a stream
// waits for nothing but its writes, and has a second timer for its comments.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Core& core, std::unique_ptr<Transport> transport, const tcp::endpoint& client)
        : core_(core), transport_(std::move(transport)), timer_(core.io), comments_(core.io)
    {
        // On an IPv6 socket that takes IPv4 too, an IPv4 client shows up with a v4-mapped IPv6
        // address. It is turned back into dotted form, so a handler sees the same text whichever
        // way the server listens.
        const asio::ip::address address = client.address();
        const bool mapped = address.is_v6() && address.to_v6().is_v4_mapped();
        clientAddress_ = mapped ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
                                : address.to_string();
        clientPort_ = client.port();
        core_.connections.insert(this);
    }

    ~Connection()
    {
        // Needed for a connection that goes without close(), as when its queued callbacks are
        // dropped; after close() it does nothing.
        endStream();
        core_.connections.erase(this);
    }

    void start()
    {
        error_code ignored;
        transport_->socket().set_option(tcp::no_delay(true), ignored);
        // Armed before the handshake, so that a client which connects and then stays silent is
        // held to the first request's deadline. The object must already be owned by a shared_ptr,
        // as arm() takes one from it.
        arm(core_.options.requestTimeout, Phase::Request);
        transport_->handshake([self = shared_from_this()](const error_code& error) {
            // The handshake may complete without error just as the deadline passes, so timedOut_
            // is tested as well. No request has been read yet, hence a plain close and no 408.
            if (error || self->closed_ || self->timedOut_)
                return self->close();
            self->readRequest();
        });
    }

    void close()
    {
        // May be called repeatedly, from completions, the timer or the server's shutdown.
        // Operations still pending complete later with an error; they find closed_ set, and their
        // own reference keeps the object alive until then.
        if (closed_)
            return;
        closed_ = true;
        disarm();
        comments_.cancel();
        error_code ignored;
        transport_->socket().close(ignored);
        endStream();
    }

private:
    // Tells expired() what a passed deadline means, and received() and wrote() whether to start a
    // new one. Handling runs without a deadline, because a handler may take as long as it needs.
    enum class Phase { Request, Idle, Handling, Writing, Streaming, Lingering };

    using Then = void (Connection::*)();

    // ---- the deadline

    void arm(std::chrono::steady_clock::duration after, Phase phase)
    {
        phase_ = phase;
        // Cancelling a timer cannot recall a completion that is already queued as a success, so
        // each wait remembers its number. If wait 4 has fired but not yet run when arm() starts
        // wait 5, then 4 differs from generation_ and the stale expiry is ignored.
        const unsigned generation = ++generation_;
        timer_.expires_after(after);
        timer_.async_wait([self = shared_from_this(), generation](const error_code& error) {
            if (!error && generation == self->generation_)
                self->expired();
        });
    }

    void disarm()
    {
        // The number moves on here too, so that an expiry already queued finds no match after the
        // deadline was dropped.
        ++generation_;
        timer_.cancel();
    }

    void expired()
    {
        if (closed_)
            return;
        if (phase_ == Phase::Request) {
            // What is under way (the handshake, a read, the "100 Continue")
            // ends, and its completion sees timedOut_.
            timedOut_ = true;
            error_code ignored;
            transport_->socket().cancel(ignored);
            return;
        }
        // In the other phases there is no request to answer with a 408: the client is idle, takes
        // no bytes, or has had its answer.
        close();
    }

    // ---- reading requests

    void readRequest()
    {
        reader_ = std::make_unique<RequestReader>(MessageLimits{core_.options.maxHeader, core_.options.maxBody});
        continueSent_ = false;
        // Bytes left over from the previous read already belong to this request. Counting them
        // makes a timeout answer 408 even if nothing further arrives.
        requestBytes_ = buffer_.size();
        if (buffer_.empty())
            readMore();
        else
            parse();
    }

    void readMore()
    {
        // One read is under way at a time, because readMore(), discard() and watchClient() share
        // readBuffer_.
        transport_->readSome(asio::buffer(readBuffer_),
                             [self = shared_from_this()](const error_code& error, std::size_t n) {
                                 self->received(error, n);
                             });
    }

    void received(const error_code& error, std::size_t n)
    {
        if (closed_)
            return;
        // Tested before error, because the read that expired() cancelled arrives here as an error
        // and the 408 would be lost. A client that sent no byte of a request is just closed.
        if (timedOut_)
            return requestBytes_ > 0 ? answerStatus(408) : close();
        if (error)
            return close();
        // The first bytes after a quiet spell end the idle wait and start the request's own
        // deadline. Later reads do not renew it, so a request sent drop by drop still runs out of
        // time.
        if (phase_ == Phase::Idle)
            arm(core_.options.requestTimeout, Phase::Request);
        requestBytes_ += n;
        buffer_.append(readBuffer_.data(), n);
        parse();
    }

    void parse()
    {
        // What the reader consumed is removed; the rest stays in buffer_, where a client that
        // sends requests back to back has the start of its next one.
        buffer_.erase(0, reader_->read(buffer_));
        if (const int status = reader_->failure())
            return answerStatus(status);
        if (reader_->complete())
            return dispatch();
        // A client that sent "Expect: 100-continue" holds its body back until told to go on. The
        // flag keeps later passes through parse() from sending the line again, and no new deadline
        // is set.
        if (reader_->waitsForContinue() && !continueSent_) {
            continueSent_ = true;
            return write("HTTP/1.1 100 Continue\r\n\r\n", &Connection::readMore);
        }
        readMore();
    }

    void dispatch()
    {
        // take() also fills keepAlive_ and head_, which shape the answer long after the reader is
        // gone.
        Request request = reader_->take(keepAlive_, head_);
        reader_.reset();
        request.clientAddress = clientAddress_;
        request.clientPort = clientPort_;
        request.tls = core_.tls.has_value();
        version_ = request.version;
        disarm();
        phase_ = Phase::Handling;
        // No read or timer is pending while the handler runs. The shared_ptr therefore keeps the
        // connection alive, and the work guard keeps io.run() from returning before the answer has
        // been posted back.
        asio::post(core_.workers, [self = shared_from_this(), request = std::move(request),
                                   busy = asio::make_work_guard(core_.io)]() mutable {
            Response response = self->core_.call(request);
            // The connection goes on the network thread: this one lets go.
            asio::io_context& io = self->core_.io;
            // self is moved, not copied, so that the last reference cannot be dropped on the
            // worker: the destructor changes core_.connections, which belongs to the network
            // thread. For the same reason io is fetched first, as self is empty after the move.
            asio::post(io, [self = std::move(self), response = std::move(response), busy = std::move(busy)]() mutable {
                self->answer(std::move(response));
            });
        });
    }

    // ---- answers

    void answer(Response response)
    {
        // A stream that will not be sent, because the client has gone or asked with HEAD, is ended
        // here, since no connection will take it over.
        if (response.stream && (closed_ || head_))
            StreamLink::end(*response.stream);
        if (closed_)
            return;
        if (response.stream && !head_)
            return startStream(std::move(response));
        // A status that allows no body falls through to send(), and its more function is not
        // called.
        if (response.more && hasBody(response.status))
            return startPieces(std::move(response));
        send(response, keepAlive_ && !core_.stopping);
    }

    void answerStatus(int status)
    {
        // A request that failed to parse has set neither value, and both could still be those of
        // the previous request on this connection.
        head_ = false;
        version_ = 11;
        send(statusAnswer(status), false);
    }

    void send(const Response& response, bool keepAlive)
    {
        std::string bytes;
        // The length is that of the full body even for HEAD, where the body itself is left out
        // below.
        const AnswerHead head{version_, keepAlive, Framing::Length, response.body.size()};
        // The 500 comes back through send(). The constructor has already tried
        // headersOnEveryAnswer, so those fields do not fail a second time.
        if (!formatHead(response, core_.options.headersOnEveryAnswer, head, bytes)) {
            core_.tell("an answer with a field that is no valid header field; answered 500 instead");
            return answerStatus(500);
        }
        if (!head_ && hasBody(response.status))
            bytes += response.body;
        arm(core_.options.idleTimeout, Phase::Writing);
        write(std::move(bytes), keepAlive ? &Connection::awaitNext : &Connection::linger);
    }

    void awaitNext()
    {
        if (core_.stopping)
            return close();
        // With bytes already in buffer_ the next request has begun, so it gets the request's
        // deadline rather than the longer idle wait.
        if (buffer_.empty())
            arm(core_.options.idleTimeout, Phase::Idle);
        else
            arm(core_.options.requestTimeout, Phase::Request);
        readRequest();
    }

    // The end of a connection that is done: its answer is on its way.
    void linger()
    {
        error_code ignored;
        transport_->socket().shutdown(tcp::socket::shutdown_send, ignored);
        // Set once and not renewed by discard(), so a client that keeps sending is still cut off
        // after LingerTime.
        arm(LingerTime, Phase::Lingering);
        discard();
    }

    void discard()
    {
        transport_->readSome(asio::buffer(readBuffer_),
                             [self = shared_from_this()](const error_code& error, std::size_t) {
                                 if (error)
                                     return self->close();
                                 self->discard();
                             });
    }

    // Writes all of bytes, then calls then. While answering, the deadline
    // is the longest the client may leave a write without progress; while
    // reading a request (its "100 Continue") it stays the request's.
    void write(std::string bytes, Then then)
    {
        // The bytes live in a member because the socket reads them after this call returns. A
        // second write() before then_ has run would replace them, so callers start one write at a
        // time.
        out_ = std::move(bytes);
        written_ = 0;
        then_ = then;
        writeMore();
    }

    void writeMore()
    {
        transport_->writeSome(asio::buffer(out_.data() + written_, out_.size() - written_),
                              [self = shared_from_this()](const error_code& error, std::size_t n) {
                                  self->wrote(error, n);
                              });
    }

    void wrote(const error_code& error, std::size_t n)
    {
        if (closed_)
            return;
        // In the Request phase the only write is the "100 Continue". The phase is tested because a
        // 408 is itself written with timedOut_ set, and must go through.
        if (error || (timedOut_ && phase_ == Phase::Request))
            return close();
        written_ += n;
        // A write may take just part of the bytes. If 40,000 of 100,000 went out, the next starts
        // at offset 40,000 with 60,000 left and, for an answer, a fresh idleTimeout.
        if (written_ < out_.size()) {
            if (phase_ == Phase::Writing || phase_ == Phase::Streaming)
                arm(core_.options.idleTimeout, phase_);
            return writeMore();
        }
        // Cleared before then_ is called, because then_ may start another write that fills out_
        // again.
        out_.clear();
        if (phase_ == Phase::Streaming)
            disarm();
        (this->*then_)();
    }

    // ---- answers in pieces

    void startPieces(Response response)
    {
        std::string bytes;
        // HTTP/1.0 knows no chunks, so there the end of the body is the close of the connection.
        // Either way the connection is not kept for another request.
        const Framing framing = version_ == 10 ? Framing::Close : Framing::Chunked;
        if (!formatHead(response, core_.options.headersOnEveryAnswer, {version_, false, framing, 0}, bytes)) {
            core_.tell("an answer with a field that is no valid header field; answered 500 instead");
            return answerStatus(500);
        }
        arm(core_.options.idleTimeout, Phase::Writing);
        if (head_)  // the same fields, no body
            return write(std::move(bytes), &Connection::linger);
        // An empty chunk is the mark that ends a chunked body, so an empty first part must be left
        // out instead of framed.
        if (!response.body.empty())
            bytes += framing == Framing::Chunked ? chunk(response.body) : response.body;
        more_ = std::move(response.more);
        write(std::move(bytes), &Connection::nextPiece);
    }

    // The next piece is made on a worker, while the connection waits for
    // nothing (the client has all that was written).
    void nextPiece()
    {
        if (core_.stopping)
            return close();
        disarm();
        phase_ = Phase::Handling;
        // more_ is called here without a lock. That holds because the network thread sets it
        // before the first call and clears it in pieceMade(), after the worker is done; close()
        // leaves it alone.
        asio::post(core_.workers, [self = shared_from_this(), busy = asio::make_work_guard(core_.io)]() mutable {
            std::optional<std::string> piece;
            try {
                piece = self->more_();
            } catch (const std::exception& e) {
                self->core_.tell(std::string("an answer cut short: ") + e.what());
            } catch (...) {
                self->core_.tell("an answer cut short");
            }
            asio::io_context& io = self->core_.io;
            asio::post(io, [self = std::move(self), piece = std::move(piece), busy = std::move(busy)]() mutable {
                self->pieceMade(std::move(piece));
            });
        });
    }

    void pieceMade(std::optional<std::string> piece)
    {
        if (closed_)
            return;
        // The function threw. Closing without the final empty chunk lets a client of a chunked
        // answer see that the body is incomplete.
        if (!piece)
            return close();
        const bool chunked = version_ != 10;
        arm(core_.options.idleTimeout, Phase::Writing);
        // A non-empty piece is sent and asks for the next one; an empty string means the body is
        // complete. Pieces "abc" and then "" give one chunk of 3 bytes, then the end chunk, then
        // linger().
        if (!piece->empty())
            return write(chunked ? chunk(*piece) : std::move(*piece), &Connection::nextPiece);
        more_ = nullptr;
        if (!chunked)
            return linger();
        write(chunk({}), &Connection::linger);
    }

    // ---- streams

    void startStream(Response response)
    {
        // The stream keeps the wake function and the connection keeps the stream, so a shared_ptr
        // here would hold both alive in a circle. Waking goes through post() because a producer
        // may push from another thread, while pump() belongs on the network thread.
        std::weak_ptr<Connection> weak = weak_from_this();
        asio::io_context& io = core_.io;
        auto wake = [weak, &io] {
            asio::post(io, [weak] {
                if (const auto self = weak.lock())
                    self->pump();
            });
        };
        // The limit is tested first, so a stream over it is not attached at all. stream_ is still
        // unset here and nothing has been counted, which is why the stream is ended directly and
        // not through endStream().
        if (core_.streams >= core_.options.maxStreams ||
            !StreamLink::attach(*response.stream, core_.options.maxStreamBacklog, wake)) {
            StreamLink::end(*response.stream);
            Response busy = statusAnswer(503);
            busy.headers.emplace_back("Retry-After", "5");
            return send(busy, false);
        }
        // From here on endStream() undoes both this and the count, whichever way the connection
        // ends.
        stream_ = std::move(response.stream);
        ++core_.streams;
        // Defaults only: a field of the same name set by the handler stays as it is.
        for (const auto& [name, value] :
             {std::pair{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-store"}})
            if (!findHeader(response.headers, name))
                response.headers.emplace_back(name, value);
        std::string head;
        if (!formatHead(response, core_.options.headersOnEveryAnswer,
                        {version_, false, version_ == 10 ? Framing::Close : Framing::Chunked, 0}, head)) {
            endStream();
            core_.tell("a stream with a field that is no valid header field; answered 500 instead");
            return answerStatus(500);
        }
        phase_ = Phase::Streaming;
        disarm();
        watchClient();
        commentLater();
        // Set before the head is written, so that a wake-up in the meantime does not start a
        // second write over out_. Text pushed by then is picked up when streamWritten() calls
        // pump().
        writingStream_ = true;
        write(std::move(head), &Connection::streamWritten);
    }

    // The client sends nothing on a stream: anything it sends, or its
    // going, ends it.
    void watchClient()
    {
        // Every outcome closes, errors included. This read stays pending for the stream's whole
        // life and is what notices that the client has gone while nothing is being written.
        transport_->readSome(asio::buffer(readBuffer_), [self = shared_from_this()](const error_code&, std::size_t) {
            self->close();
        });
    }

    void commentLater()
    {
        comments_.expires_after(core_.options.streamCommentInterval);
        comments_.async_wait([self = shared_from_this()](const error_code& error) {
            // close() cancels the timer, which arrives here as an error and ends the chain of
            // comments.
            if (error || self->closed_ || !self->stream_)
                return;
            StreamLink::comment(*self->stream_);
            self->commentLater();
        });
    }

    // Sends what the producer pushed, one write at a time.
    void pump()
    {
        // A wake-up during a write can be dropped, because streamWritten() pumps again once that
        // write is done.
        if (closed_ || writingStream_ || !stream_)
            return;
        StreamLink::Taken taken = StreamLink::take(*stream_);
        // An ended stream is cut off at once, with no closing chunk; a finished one still has its
        // remaining text sent, followed by the proper end.
        if (taken.ended)
            return close();
        if (taken.text.empty() && !taken.finished)
            return;
        // Empty text is not framed, as that would produce the end chunk. With text "abcde" the
        // chunk is 10 bytes long ("5", the text and two line ends), while streamBytes_ below
        // counts the 5 of the text.
        std::string bytes = version_ == 10 || taken.text.empty() ? taken.text : chunk(taken.text);
        if (taken.finished && version_ != 10)
            bytes += chunk({});
        streamBytes_ = taken.text.size();
        streamFinished_ = taken.finished;
        writingStream_ = true;
        write(std::move(bytes), &Connection::streamWritten);
    }

    void streamWritten()
    {
        // Cleared before pump(), which would otherwise return at once and leave the stream
        // standing still. After the head, streamBytes_ is 0, so no text is reported as written.
        writingStream_ = false;
        StreamLink::written(*stream_, streamBytes_);
        streamBytes_ = 0;
        if (!streamFinished_)
            return pump();
        // The end is sent; watchClient() sees the client close in turn.
        error_code ignored;
        // linger() is not used here: it would start a second read into readBuffer_ beside the one
        // watchClient() has pending.
        transport_->socket().shutdown(tcp::socket::shutdown_send, ignored);
        arm(LingerTime, Phase::Lingering);
    }

    void endStream()
    {
        // stream_ doubles as the mark that this connection is counted, so a repeated call does not
        // lower the count twice.
        if (!stream_)
            return;
        StreamLink::end(*stream_);
        stream_.reset();
        --core_.streams;
    }

    Core& core_;
    std::unique_ptr<Transport> transport_;
    std::string clientAddress_;
    int clientPort_ = 0;

    asio::steady_timer timer_;
    Phase phase_ = Phase::Request;
    unsigned generation_ = 0;
    bool timedOut_ = false;  // the request's deadline passed
    bool closed_ = false;

    std::array<char, 16 * 1024> readBuffer_;
    std::string buffer_;  // received, not yet taken by a request
    std::unique_ptr<RequestReader> reader_;
    std::size_t requestBytes_ = 0;
    bool continueSent_ = false;

    int version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;

    std::string out_;
    std::size_t written_ = 0;
    Then then_ = nullptr;

    std::function<std::string()> more_;  // an answer in pieces: called on a worker, one call at a time

    std::shared_ptr<EventStream> stream_;
    asio::steady_timer comments_;
    bool writingStream_ = false;
    std::size_t streamBytes_ = 0;
    bool streamFinished_ = false;
};

std::string endpointText(const std::string& address, int port)
{
    return address + " port " + std::to_string(port);
}

// Why OpenSSL refused a PEM text: its first reason, where it gave one.
std::string tlsReason(const std::string& text, const error_code& error)
{
    if (text.find("-----BEGIN ") == std::string::npos)
        return "it holds no PEM text (-----BEGIN ...)";
    // The word stands in the first line of an encrypted PKCS#8 key and in the Proc-Type header of
    // the older PEM form, so one search finds both.
    if (text.find("ENCRYPTED") != std::string::npos)
        return "it needs a passphrase; give the key without one";
    if (const char* reason = ERR_reason_error_string(ERR_peek_error()))
        return reason;
    return error.message();
}

// A PEM file's text; what: "certificate" or "key", for the message.
std::string readTlsFile(const std::string& path, const std::string& what)
{
    // The path is taken as UTF-8. A plain std::string would be read in the local code page on
    // Windows, and names outside it would not be found.
    const std::filesystem::path file(std::u8string(path.begin(), path.end()));
    std::error_code ignored;
    const char* why = "it cannot be read";
    if (!std::filesystem::exists(file, ignored)) {
        why = "there is no such file";
    } else if (std::filesystem::is_directory(file, ignored)) {
        why = "it is a folder";
    } else if (std::ifstream in(file, std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        // An empty file is returned as empty text; loading it then fails, and tlsReason() says
        // that it holds no PEM text.
        if (!in.bad())
            return text.str();
    }
    throw TlsFileError("cannot load the TLS " + what + " " + path + ": " + why);
}

void loadTls(asio::ssl::context& context, const std::string& certificateFile, const std::string& keyFile)
{
    namespace ssl = asio::ssl;
    // The constructor comes here when either name is set, so half a pair is an error and does not
    // quietly become a plain server.
    if (certificateFile.empty() || keyFile.empty())
        throw TlsFileError(certificateFile.empty() ? "a TLS key " + keyFile + " without its certificate file"
                                                   : "a TLS certificate " + certificateFile + " without its key file");
    context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                        ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use |
                        ssl::context::no_compression);
    SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
    // A client cannot ask for a new handshake in the middle of a TLS 1.2 connection.
    SSL_CTX_set_options(context.native_handle(), SSL_OP_NO_RENEGOTIATION);
    // A key that needs a passphrase fails to load, instead of asking for
    // one on the terminal.
    context.set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
    error_code error;
    const std::string certificate = readTlsFile(certificateFile, "certificate");
    // The certificate goes first: loading the key compares it with the certificate already in the
    // context, and the mismatch reported below depends on that.
    context.use_certificate_chain(asio::buffer(certificate), error);
    if (error)
        throw TlsFileError("cannot load the TLS certificate " + certificateFile + ": " + tlsReason(certificate, error));
    const std::string key = readTlsFile(keyFile, "key");
    context.use_private_key(asio::buffer(key), ssl::context::pem, error);
    if (error) {
        const unsigned long code = static_cast<unsigned long>(error.value());
        if (ERR_GET_LIB(code) == ERR_LIB_X509 && ERR_GET_REASON(code) == X509_R_KEY_VALUES_MISMATCH)
            throw TlsFileError("the TLS key " + keyFile + " does not belong to the certificate " + certificateFile);
        throw TlsFileError("cannot load the TLS key " + keyFile + ": " + tlsReason(key, error));
    }
    // OpenSSL keeps its errors in a queue per thread, and an old entry could be taken for the
    // reason of a later failure.
    ERR_clear_error();
}

}  // namespace

struct HttpServer::Impl {
    Impl(Options options, Handler handler)
        : core(std::move(options), std::move(handler)), acceptor(core.io), retry(core.io)
    {
    }

    void accept()
    {
        acceptor.async_accept([this](const error_code& error, tcp::socket socket) {
            // shutdown() closes the acceptor, which completes this accept with an error; without
            // this test that would be taken for a passing failure and tried again.
            if (core.stopping)
                return;
            if (error) {
                // Out of file descriptors, say: again a little later, not
                // at once and again and again.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([this](const error_code& e) {
                    if (!e)
                        accept();
                });
                return;
            }
            admit(std::move(socket));
            accept();
        });
    }

    void admit(tcp::socket socket)
    {
        error_code error;
        const tcp::endpoint client = socket.remote_endpoint(error);
        // A connection counts until its destructor runs, so one that was closed while its handler
        // is still working keeps its place.
        if (error || core.connections.size() >= core.options.maxConnections)
            return;  // closed as it goes
        std::unique_ptr<Transport> transport;
        if (core.tls)
            transport = std::make_unique<TlsTransport>(std::move(socket), *core.tls);
        else
            transport = std::make_unique<PlainTransport>(std::move(socket));
        // Nothing here keeps the pointer: the callbacks that start() sets up hold the connection
        // from now on.
        std::make_shared<Connection>(core, std::move(transport), client)->start();
    }

    void shutdown()
    {
        // Set before anything is closed, so that the callbacks this sets off find it. With the
        // sockets and timers gone, only handlers still under way keep io.run() from returning.
        core.stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        // Works on a copy of the set, so the loop does not depend on which connections leave it
        // meanwhile.
        for (Connection* connection : std::vector<Connection*>(core.connections.begin(), core.connections.end()))
            connection->close();
    }

    // Declared first because acceptor and retry are built on core.io and must be destroyed before
    // it.
    Core core;
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    int port = 0;
    std::atomic<bool> ran{false};
};

HttpServer::HttpServer(Options options, Handler handler)
{
    // A trial run on an empty answer, so that a bad field stops the start instead of turning each
    // answer into a 500.
    std::string probe;
    if (!formatHead(Response{}, options.headersOnEveryAnswer, {}, probe))
        throw ServerError("headersOnEveryAnswer holds a field that is no valid header field");
    // Zero or a negative number becomes 1, as requests handed to a pool without threads would wait
    // forever.
    if (options.workers < 1)
        options.workers = 1;
    const std::string where = endpointText(options.address, options.port);
    error_code error;
    const asio::ip::address address = asio::ip::make_address(options.address, error);
    if (error)
        throw ListenError("cannot listen on " + where + ": " + options.address + " is no IPv4 or IPv6 address");
    if (options.port < 0 || options.port > 65535)
        throw ListenError("cannot listen on " + where + ": the port is not one of 0 to 65535");
    const bool tls = !options.certificateFile.empty() || !options.keyFile.empty();
    // Copied because options is moved from below, while loadTls() still needs both names.
    const std::string certificateFile = options.certificateFile, keyFile = options.keyFile;

    impl_ = std::make_unique<Impl>(std::move(options), std::move(handler));
    // The TLS files are loaded before the socket is opened, so a bad certificate fails without
    // having taken the port.
    if (tls) {
        impl_->core.tls.emplace(asio::ssl::context::tls_server);
        loadTls(*impl_->core.tls, certificateFile, keyFile);
    }

    const tcp::endpoint endpoint(address, static_cast<unsigned short>(impl_->core.options.port));
    tcp::acceptor& acceptor = impl_->acceptor;
    // Each step runs only if those before it succeeded, so error still holds the first failure
    // when it is reported.
    acceptor.open(endpoint.protocol(), error);
#ifndef _WIN32
    // A restarted server takes its port back at once. Not on Windows, where
    // the same option lets another program take a port in use.
    if (!error)
        acceptor.set_option(tcp::acceptor::reuse_address(true), error);
#endif
    // Whether an IPv6 socket takes IPv4 clients by default depends on the system, so for "::" it
    // is set explicitly.
    if (!error && address.is_v6() && address.is_unspecified())
        acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error)
        acceptor.bind(endpoint, error);
    if (!error)
        acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error)
        throw ListenError("cannot listen on " + where + ": " + error.message());
    // Asked of the socket, since for port 0 the system picks the number during bind.
    impl_->port = acceptor.local_endpoint().port();
}

// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
HttpServer::~HttpServer() = default;

int HttpServer::port() const
{
    return impl_->port;
}

bool HttpServer::tls() const
{
    return impl_->core.tls.has_value();
}

void HttpServer::run()
{
    // A second call returns at once, also while the first is still serving.
    if (impl_->ran.exchange(true))
        return;
    impl_->accept();
    impl_->core.io.run();
}

void HttpServer::run(const net::StopSignal& stop)
{
    // Wakes the watcher when run() returns for another reason, such as a call of stop(); its wait
    // has no time limit, so join() would otherwise block.
    net::WakeUp ended;
    std::thread watcher([this, &stop, &ended] {
        net::Waited waits[] = {{stop.handle()}, {ended.handle()}};
        while (!stop.requested()) {
            if (net::wait(waits, -1) < 0 || waits[1].readable)
                return;
        }
        // Needs this->, because the plain name is the StopSignal parameter here.
        this->stop();
    });
    run();
    ended.signal();
    watcher.join();
}

void HttpServer::stop()
{
    // Posted so that shutdown() runs on the network thread, which owns the connections. Before
    // run() it waits in the queue and takes effect once run() starts, which then returns.
    asio::post(impl_->core.io, [impl = impl_.get()] { impl->shutdown(); });
}

}  // namespace web
