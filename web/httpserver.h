#pragma once

// The web face's HTTP server: HTTP/1.1 and HTTP/1.0, plain or over TLS, on
// one address and port. One thread (the one in run()) does all the network
// work and never waits for a handler: handlers run on a small pool of
// workers, and a live stream (Response::stream) costs no worker while open.
// Every limit below is enforced here, before a handler sees anything; the
// answers the server makes itself (400, 408, 411, 413, 431, 500, 503) carry
// Options::headersOnEveryAnswer like every other answer.

#include "http.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace net {
class StopSignal;
}

namespace web {

// The server cannot start: what and why, in one line.
class ServerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The address is no IP address, or cannot be listened on.
class ListenError : public ServerError {
public:
    using ServerError::ServerError;
};
// The certificate or key file cannot be loaded, or they do not belong
// together; the message names the file.
class TlsFileError : public ServerError {
public:
    using ServerError::ServerError;
};

class HttpServer {
public:
    struct Options {
        std::string address = "127.0.0.1";  // an IPv4 or IPv6 literal; "::" takes IPv4 clients too
        int port = 0;                        // 0: a free port, see port()
        // Both set: TLS (PEM files; the certificate file may hold the chain).
        std::string certificateFile;
        std::string keyFile;

        int workers = 3;  // threads that run handlers

        std::size_t maxHeader = 8 * 1024;  // request line and fields, else 431
        std::size_t maxBody = 64 * 1024;   // else 413, said before the body is read
        // The whole request, from its first byte (from the connection's
        // start for the first one, TLS handshake included), else 408.
        std::chrono::milliseconds requestTimeout{10'000};
        // A connection with nothing to do is closed; also the longest a
        // write to a client may make no progress.
        std::chrono::milliseconds idleTimeout{60'000};

        std::size_t maxConnections = 256;  // more are closed as soon as accepted
        std::size_t maxStreams = 64;       // more are answered 503 (and their EventStream ended)
        // Text pushed to a stream and not yet taken by its client, beyond
        // which the stream is ended.
        std::size_t maxStreamBacklog = 1024 * 1024;
        std::chrono::milliseconds streamCommentInterval{20'000};  // ": keep-alive" on each stream

        // Added to every answer that does not carry a field of that name.
        Headers headersOnEveryAnswer;
        // Told, from any thread, what went wrong that no client is told: a
        // handler that threw, an answer with a field that is no header field.
        std::function<void(const std::string&)> log;
    };

    // Listens at once; throws ListenError or TlsFileError (ServerError for
    // a field of headersOnEveryAnswer that is no header field).
    HttpServer(Options options, Handler handler);
    // Once run() has returned, or was never called.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The port listened on (the one the system chose for port 0).
    int port() const;
    bool tls() const;

    // Serves until stop(); once. Returns when every client is closed and
    // every handler under way has returned.
    void run();
    // The same, until `stop` is asked for too (Ctrl+C, SIGTERM).
    void run(const net::StopSignal& stop);
    // From any thread, before or during run(): closes the listening socket
    // and every connection, and makes run() return.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace web
