#include "blockindexer.h"

#include <utility>

namespace journal {

namespace {

// How long a transaction waits for another connection's lock, and how long
// to wait before trying again after a lock or a full disk.
constexpr int LockWaitMs = 1000;
constexpr auto RetryAfter = std::chrono::seconds(5);

}  // namespace

BlockIndexer::BlockIndexer(std::string path, std::function<void(const std::string& why)> failed)
    : path_(std::move(path)), failed_(std::move(failed)), thread_([this] { run(); })
{
}

BlockIndexer::~BlockIndexer()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void BlockIndexer::poke()
{
    {
        const std::lock_guard lock(mutex_);
        if (poked_)
            return;
        poked_ = true;
    }
    changed_.notify_all();
}

bool BlockIndexer::pause(std::chrono::steady_clock::duration time)
{
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, time, [this] { return stopping_; });
}

void BlockIndexer::run()
{
    try {
        Journal journal(path_, Journal::Open::Existing);
        journal.setBusyTimeout(LockWaitMs);
        for (;;) {
            catchUp(journal);
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [this] { return poked_ || stopping_; });
            if (stopping_)
                return;
            lock.unlock();
            if (!pause(std::chrono::milliseconds(GatherMs)))
                return;
        }
    } catch (const JournalError& e) {
        if (failed_)
            failed_(e.what());
    }
}

// Indexes a block at a time until the index holds every full block or the
// thread is stopped. A lock held too long or a full disk is waited out.
void BlockIndexer::catchUp(Journal& journal)
{
    for (;;) {
        {
            const std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            poked_ = false;
        }
        const auto start = std::chrono::steady_clock::now();
        std::int64_t indexed = 0;
        try {
            indexed = journal.indexBlocks(1);
        } catch (const JournalError& e) {
            if (e.cause() == JournalError::Cause::Other)
                throw;
            if (!pause(RetryAfter))
                return;
            continue;
        }
        if (indexed == 0)
            return;
        if (!pause(std::chrono::steady_clock::now() - start))
            return;
    }
}

}  // namespace journal
