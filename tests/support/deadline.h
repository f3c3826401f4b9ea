#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Ends the test process with a message when the scope it guards has not
// ended in time: a test that would hang fails instead.
class Deadline {
public:
    Deadline(std::chrono::milliseconds limit, const char* what)
    {
        thread_ = std::thread([this, limit, what] {
            std::unique_lock lock(mutex_);
            if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                std::fprintf(stderr, "FAIL! still waiting after %lld ms: %s\n",
                             static_cast<long long>(limit.count()), what);
                std::fflush(stderr);
                std::_Exit(1);
            }
        });
    }
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ended_.notify_one();
        thread_.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    std::thread thread_;
};
