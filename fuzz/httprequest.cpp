// The web server's request reading (RequestReader: Beast's parser under our
// limits and checks) and its answer heads. The bytes are read as one piece
// and again in pieces of a size the first byte chooses, the way they come
// from a socket; both must take the same requests, one after the other, or
// neither take one. Every request's fields, said back in an answer, must
// give a head of exactly one line a field.
#include "httpmessage.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

const web::MessageLimits Limits{1024, 256};

struct Outcome {
    int failure = 0;
    bool complete = false;
    web::Request request;
    bool keepAlive = false;
    bool head = false;
};

bool same(const Outcome& a, const Outcome& b)
{
    return a.failure == b.failure && a.complete == b.complete && a.request.method == b.request.method &&
           a.request.target == b.request.target && a.request.version == b.request.version &&
           a.request.headers == b.request.headers && a.request.body == b.request.body &&
           a.keepAlive == b.keepAlive && a.head == b.head;
}

Outcome finish(web::RequestReader& reader)
{
    Outcome outcome;
    outcome.failure = reader.failure();
    outcome.complete = reader.complete();
    if (outcome.complete)
        outcome.request = reader.take(outcome.keepAlive, outcome.head);
    return outcome;
}

void checkRequest(const Outcome& outcome)
{
    if (outcome.failure != 0 && outcome.failure != 400 && outcome.failure != 411 && outcome.failure != 413 &&
        outcome.failure != 431)
        std::abort();
    if (outcome.failure != 0 && outcome.complete)
        std::abort();
    if (!outcome.complete)
        return;
    const web::Request& request = outcome.request;
    if (request.method.empty() || request.target.empty() || request.body.size() > Limits.maxBody)
        std::abort();
    if (request.version != 10 && request.version != 11)
        std::abort();
    web::Response answer;
    answer.headers = request.headers;
    answer.body = request.body;
    std::string head;
    if (!web::formatHead(answer, {}, {}, head))
        return;
    // Status line, the fields, Content-Length, the blank line: each ends in
    // CR LF, and no CR or LF stands anywhere else.
    std::size_t lines = 0;
    for (std::size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2))
        ++lines;
    const auto count = [&head](char c) { return static_cast<std::size_t>(std::count(head.begin(), head.end(), c)); };
    std::size_t framing = 0;
    for (const auto& [name, value] : request.headers)
        for (const std::string_view own : {"content-length", "transfer-encoding", "connection"})
            if (name.size() == own.size() && std::equal(name.begin(), name.end(), own.begin(), [](char a, char b) {
                    return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
                }))
                ++framing;
    if (lines != request.headers.size() - framing + 3 || count('\r') != lines || count('\n') != lines ||
        count('\0') != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0] % 64;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

    std::string_view whole = input;  // read as one piece
    std::string buffer;              // read as it comes
    std::size_t fed = 0;
    for (int requests = 0; requests < 8; ++requests) {
        web::RequestReader one(Limits);
        const std::size_t used = one.read(whole);
        if (used > whole.size())
            std::abort();
        whole.remove_prefix(used);
        const Outcome a = finish(one);

        web::RequestReader pieces(Limits);
        buffer.erase(0, pieces.read(buffer));
        while (!pieces.complete() && pieces.failure() == 0 && fed < input.size()) {
            const std::size_t n = std::min(step, input.size() - fed);
            buffer.append(input.substr(fed, n));
            fed += n;
            buffer.erase(0, pieces.read(buffer));
        }
        const Outcome b = finish(pieces);

        checkRequest(a);
        checkRequest(b);
        // Both take the request, the same, or neither does: a reading in
        // pieces waits for the end of a header before it looks into it, so
        // it may refuse it later, or for another reason (too long before
        // the fault is reached), than the reading that had it whole.
        if (a.complete != b.complete || (a.complete && !same(a, b)))
            std::abort();
        if (!a.complete)
            break;
        if (whole.size() != buffer.size() + (input.size() - fed))
            std::abort();
    }
    return 0;
}
