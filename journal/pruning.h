#pragma once
#include "journal.h"

#include <cstdint>
#include <functional>
#include <optional>

namespace journal {

// What to delete: the rows, and the actions (the audit trail, kept unless
// asked), older than a time.
struct Pruning {
    std::optional<std::int64_t> entriesBeforeMs;
    std::optional<std::int64_t> actionsBeforeMs;
};

struct Pruned {
    std::int64_t entries = 0;
    std::int64_t actions = 0;
    // Rows older than the time kept, since the bridge has not published
    // them yet (after its BridgeDeliveredMarker).
    std::int64_t undelivered = 0;
    bool stopped = false;  // stop() said so before the end
};

// Rows deleted in one transaction: a few tens of milliseconds of the
// writer's lock.
inline constexpr std::int64_t PruneBatchRows = 2000;

// Deletes what pruning asks, oldest first, PruneBatchRows at a time, each
// batch its own transaction followed by a pause as long as it took (at
// least 20 ms), so that a program writing the journal meanwhile never waits
// long for its turn; never the rows the bridge has not published. Then counts
// the senders anew (Journal::recountSenders). Safe to run in two programs at
// once. stop, if given, is asked between batches. Throws JournalError.
Pruned prune(Journal& journal, const Pruning& pruning, const std::function<bool()>& stop = {});

}  // namespace journal
