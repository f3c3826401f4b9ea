/*
 * Runs prune() on a background thread, first at once and then after each wait of period_, until
 * the destructor sets stopping_. That flag is guarded by mutex_ and read in two places: by the
 * wait in run(), and by the stop function that apply() hands to prune(). Each round opens the
 * journal anew, so a JournalError ends that round only.
 */
#include "retainer.h"

#include <cstdint>

namespace journal {

namespace {

std::int64_t daysAgoMs(int days)
{
    using namespace std::chrono;
    // Multiplied in 64 bits: 25 days are already 2,160,000,000 ms, more than a 32-bit int holds.
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() -
           std::int64_t{days} * duration_cast<milliseconds>(Retainer::Day).count();
}

std::string plural(std::int64_t n, const char* what)
{
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

}  // namespace

Retainer::Retainer(std::string path, Retention retention, Log log, std::chrono::milliseconds period)
    : path_(std::move(path)), retention_(retention), log_(std::move(log)), period_(period)
{
    // With nothing to apply no thread starts, which is why the destructor asks joinable().
    if (retention_.any())
        thread_ = std::thread([this] { run(); });
}

Retainer::~Retainer()
{
    {
        // Set under the lock, so that run() cannot miss it between testing the flag and going to
        // sleep.
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void Retainer::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // apply() must run unlocked: its stop function takes mutex_ itself, and would deadlock if
        // this thread still held it.
        lock.unlock();
        apply();
        lock.lock();
        // The period counts from the end of a round. The predicate ignores spurious wakeups and
        // returns at once if the stop came during apply().
        changed_.wait_for(lock, period_, [this] { return stopping_; });
    }
}

void Retainer::apply()
{
    Pruning pruning;
    if (retention_.days)
        pruning.entriesBeforeMs = daysAgoMs(*retention_.days);
    if (retention_.auditDays)
        pruning.actionsBeforeMs = daysAgoMs(*retention_.auditDays);
    try {
        Journal journal(path_, Journal::Open::Existing);
        const Pruned pruned = prune(journal, pruning, [this] {
            const std::lock_guard lock(mutex_);
            return stopping_;
        });
        std::string line = "retention: ";
        if (retention_.days)
            line += plural(pruned.entries, "row") + " older than " + plural(*retention_.days, "day") + " deleted";
        if (pruned.undelivered > 0)
            line += " (" + std::to_string(pruned.undelivered) + " kept, not yet published)";
        if (retention_.auditDays)
            line += std::string(retention_.days ? ", " : "") + plural(pruned.actions, "action") + " older than " +
                    plural(*retention_.auditDays, "day") + " deleted";
        log_(line);
    } catch (const JournalError& e) {
        log_(std::string("retention: nothing deleted this time: ") + e.what());
    }
}

}  // namespace journal
