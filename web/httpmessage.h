#pragma once

// HTTP/1 on the wire, for the server: a request read from bytes as they
// come, under the server's limits (Beast's parser does the reading), and the
// head of an answer written out.

#include "http.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace web {

struct MessageLimits {
    std::size_t maxHeader = 8 * 1024;  // request line and fields
    std::size_t maxBody = 64 * 1024;
};

// One request. read() is given the bytes not yet taken, everything received
// since, each time more come; it takes what it can and says how many bytes
// that was (the rest starts the next request, or is given again with more).
// It fails, with the status to answer and no more reading, on a request that
// breaks HTTP/1 (400), a header over the limit (431), a body announced over
// the limit (413, said as soon as the header is read, before the body
// comes), or a body sent without a length (Transfer-Encoding: 411; the
// server takes small bodies only, so it never reads chunked framing).
class RequestReader {
public:
    explicit RequestReader(const MessageLimits& limits);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    std::size_t read(std::string_view bytes);

    bool complete() const { return complete_; }
    int failure() const { return failure_; }  // 0, or the status to answer
    // The header is read, a body is to come, and the client waits for a
    // "100 Continue" before it sends it.
    bool waitsForContinue() const;

    // The complete request: method, target, version, headers, body. A HEAD
    // request comes as GET, with head set.
    Request take(bool& keepAlive, bool& head);

private:
    struct Parser;
    std::unique_ptr<Parser> parser_;
    MessageLimits limits_;
    std::size_t headerBytes_ = 0;
    bool complete_ = false;
    int failure_ = 0;
};

// How an answer's body is delimited on the wire.
enum class Framing {
    Length,   // Content-Length: the body follows whole
    Chunked,  // a stream on HTTP/1.1
    Close,    // a stream on HTTP/1.0: the body ends with the connection
};

struct AnswerHead {
    int version = 11;
    bool keepAlive = true;
    Framing framing = Framing::Length;
    std::size_t length = 0;  // Framing::Length
};

// Whether an answer of this status has a body at all (1xx, 204 and 304 have
// none, and no Content-Length either).
bool hasBody(int status);

// The status line and fields of `answer`, then `everyAnswer`'s fields that
// the answer does not carry itself, then the framing and Connection fields
// (the answer's own fields of those names are left out: the server frames
// the body), ending in the blank line. False, writing nothing, when a field
// is no valid header: a name that is no token, a value holding CR, LF or
// another control character.
bool formatHead(const Response& answer, const Headers& everyAnswer, const AnswerHead& head, std::string& out);

// The server's own answer for a status (400, 408, 411, 413, 431, 500, 503):
// its text as a plain-text body.
Response statusAnswer(int status);

// One piece of a chunked body, or (for empty text) the last one.
std::string chunk(std::string_view text);

}  // namespace web
