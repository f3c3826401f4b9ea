#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace bridge {

// The journal rows on their way to the broker over one connection, in the
// journal's order. A row counts as delivered once the broker has
// acknowledged it and every row before it: delivered() is the row up to
// which the journal needs nothing more, and where the next connection starts
// again (rows after it may have reached the broker already: at least once).
class Outbox {
public:
    explicit Outbox(std::int64_t delivered = 0) : delivered_(delivered), cursor_(delivered) {}

    std::int64_t delivered() const { return delivered_; }
    // The last row published or passed over on this connection.
    std::int64_t cursor() const { return cursor_; }
    std::size_t inFlight() const { return byMessage_.size(); }

    // Row id went out as the message mid (the client library's number).
    void published(std::int64_t id, int mid);
    // Row id is not for the broker (a status datagram): nothing to wait for.
    void passed(std::int64_t id);
    // The broker acknowledged message mid; an unknown one changes nothing.
    void acknowledged(int mid);
    // The connection is gone: what was not acknowledged goes out again on the
    // next one, from the row after delivered().
    void restart();

private:
    void settle();

    std::int64_t delivered_;
    std::int64_t cursor_;
    std::map<int, std::int64_t> byMessage_;
    std::map<std::int64_t, bool> rows_;  // id -> acknowledged (or passed over)
};

}  // namespace bridge
