/*
 * Deletes old entries and then old actions through one batch loop, which reports a stop in
 * pruned.stopped. That flag carries over from one half to the next: a stop during the entries
 * skips both the sender recount and the actions. The undelivered rows are counted even then.
 */
#include "pruning.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace journal {

namespace {

constexpr auto ShortestPause = std::chrono::milliseconds(20);

// Runs batch until it deletes nothing, pausing after each; the rows it deleted.
std::int64_t inBatches(const std::function<std::int64_t()>& batch, const std::function<bool()>& stop, bool& stopped)
{
    std::int64_t deleted = 0;
    while (!stopped) {
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t rows = batch();
        deleted += rows;
        // A batch that is not full has reached the end, so the loop leaves without a pause: 4500
        // old rows go as 2000, 2000 and 500.
        if (rows < PruneBatchRows)
            break;
        std::this_thread::sleep_for(std::max<std::chrono::steady_clock::duration>(
            std::chrono::steady_clock::now() - start, ShortestPause));
        // Without a stop function this stays false, and only a short batch ends the loop.
        stopped = stop && stop();
    }
    return deleted;
}

}  // namespace

Pruned prune(Journal& journal, const Pruning& pruning, const std::function<bool()>& stop)
{
    Pruned pruned;
    if (pruning.entriesBeforeMs) {
        // Read once: a marker that moves on meanwhile only keeps more.
        const std::optional<std::int64_t> delivered = journal.marker(BridgeDeliveredMarker);
        const std::int64_t before = *pruning.entriesBeforeMs;
        pruned.entries = inBatches([&] { return journal.pruneEntries(before, delivered, PruneBatchRows); }, stop,
                                   pruned.stopped);
        // With no marker there is nothing to count from, and undelivered stays 0.
        if (delivered) {
            Query left;
            left.untilMs = before;
            left.afterId = *delivered;
            journal.read(left, [&](const Entry&) { ++pruned.undelivered; });
        }
        if (!pruned.stopped)
            journal.recountSenders();
    }
    if (pruning.actionsBeforeMs && !pruned.stopped) {
        const std::int64_t before = *pruning.actionsBeforeMs;
        pruned.actions = inBatches([&] { return journal.pruneActions(before, PruneBatchRows); }, stop, pruned.stopped);
    }
    return pruned;
}

}  // namespace journal
