#pragma once
#include "pruning.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace journal {

// How long a service keeps what it journals: rows (retain-days) and
// actions (audit-retain-days), in days; none: for ever.
struct Retention {
    std::optional<int> days;
    std::optional<int> auditDays;
    bool any() const { return days || auditDays; }
};

// Applies a retention to a journal (prune()) at the start, then once every
// period, on a thread and a connection of its own; says what it deleted, or
// why it could not, to log (from the thread). Another program pruning the
// same journal meanwhile is no harm.
class Retainer {
public:
    using Log = std::function<void(const std::string&)>;
    static constexpr std::chrono::hours Day{24};

    Retainer(std::string path, Retention retention, Log log, std::chrono::milliseconds period = Day);
    // Stops, after the batch being deleted, if any.
    ~Retainer();
    Retainer(const Retainer&) = delete;
    Retainer& operator=(const Retainer&) = delete;

private:
    void run();
    void apply();

    std::string path_;
    Retention retention_;
    Log log_;
    std::chrono::milliseconds period_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace journal
