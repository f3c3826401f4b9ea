#pragma once
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// This test program run again as a child process with other arguments, its
// standard output read line by line on a thread of its own, so that a wait
// for a line has a deadline. kill() ends it at once (SIGKILL;
// TerminateProcess on Windows), as a crash or a power switch would.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return started_; }

    // The next line it wrote, without its line end; nothing once it has
    // closed its output and every line has been taken, or after the timeout.
    std::optional<std::string> nextLine(std::chrono::milliseconds timeout);

    void kill();
    // Its exit status (-1 when it was killed or could not be waited for);
    // gives up after the timeout and kills it.
    int wait(std::chrono::milliseconds timeout);

private:
    // One file per system.
    bool start(const std::vector<std::string>& arguments);
    long readSome(char* buffer, unsigned long size);  // 0 at the end
    void killProcess();
    std::optional<int> exitStatus(std::chrono::milliseconds timeout);
    void closeHandles();

    void readLines();

    bool started_ = false;
    bool waited_ = false;
    int status_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;
    void* output_ = nullptr;
#else
    int pid_ = -1;
    int output_ = -1;
#endif
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::thread reader_;
};
