#pragma once

#include "http.h"

#include <cstddef>
#include <functional>
#include <string>

namespace web {

// The server's side of an EventStream: the connection that sends it hooks a
// wake-up in, takes what was pushed, says what it wrote, and ends it.
class StreamLink {
public:
    // Hooks `wake` in (called, from the pushing thread, when text comes to
    // an empty stream, when the producer closes it, and when it is cut for
    // its backlog) and sets the backlog bound: pushed text that the client
    // has not yet taken, beyond which the stream is cut. False when the
    // stream has already ended.
    static bool attach(EventStream& stream, std::size_t bound, std::function<void()> wake);

    struct Taken {
        std::string text;
        bool finished = false;  // closed by the producer and everything taken: send the end
        bool ended = false;     // ended otherwise (cut, or refused): drop the connection
    };
    // Everything pushed and not yet taken; it counts as backlog until
    // written() says it went.
    static Taken take(EventStream& stream);
    static void written(EventStream& stream, std::size_t bytes);
    // The server's own comment line, under the same bound.
    static bool comment(EventStream& stream);
    // Ends it from the server's side and unhooks the wake-up: no call of it
    // is under way or comes once this returns.
    static void end(EventStream& stream);
};

}  // namespace web
