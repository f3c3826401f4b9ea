#pragma once
#include "journal.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace journal {

// Keeps a journal's index of blocks (Journal::indexBlocks) up with its rows,
// behind the writes of the program that owns it, on a thread and a
// connection of its own: first what the index does not hold yet (a journal
// of years, brought to the version with the index, or rows another program
// wrote), then, after a poke(), the blocks filled since, looked for GatherMs
// after it (pokes meanwhile change nothing: at most one look a GatherMs). One block a transaction, then a wait as long as that took, so
// that the writer, which needs the same lock, has its turns; behind a burst
// the index lags and catches up later (a search reads the rows after it one
// by one). Waits with no timeout when nothing is new: a quiet program is
// not woken.
class BlockIndexer {
public:
    static constexpr int GatherMs = 1000;

    // Starts the thread on the journal at path (written, so there). A
    // failure other than a lock or a full disk (each tried again later)
    // ends the indexing and is told to failed() once, from the thread.
    BlockIndexer(std::string path, std::function<void(const std::string& why)> failed);
    // Ends the thread once its transaction is done.
    ~BlockIndexer();
    BlockIndexer(const BlockIndexer&) = delete;
    BlockIndexer& operator=(const BlockIndexer&) = delete;

    // New rows were written: index them soon. From any thread.
    void poke();

private:
    void run();
    void catchUp(Journal& journal);
    // Waits for the time given, or until stopped; false once stopped.
    bool pause(std::chrono::steady_clock::duration time);

    std::string path_;
    std::function<void(const std::string&)> failed_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool poked_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace journal
