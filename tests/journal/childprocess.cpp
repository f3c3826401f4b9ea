/*
 * Runs a child and hands out its output as lines, on top of the system's own start, read, kill and
 * status calls. The constructor starts a thread that cuts the output into lines and queues them
 * under mutex_, and nextLine() takes them from the queue. The process state is not locked: kill()
 * and wait() belong to the owner's thread.
 */
#include "childprocess.h"

ChildProcess::ChildProcess(const std::vector<std::string>& arguments)
{
    started_ = start(arguments);
    if (started_)
        reader_ = std::thread([this] { readLines(); });
}

ChildProcess::~ChildProcess()
{
    // The order matters: the child's end closes the pipe, which ends the reader's blocking read,
    // and only then can the thread be joined and its handle closed.
    if (started_ && !waited_) {
        killProcess();
        exitStatus(std::chrono::seconds(10));
    }
    if (reader_.joinable())
        reader_.join();
    closeHandles();
}

void ChildProcess::readLines()
{
    std::string partial;
    char buffer[4096];
    for (;;) {
        const long got = readSome(buffer, sizeof buffer);
        if (got <= 0)
            break;
        partial.append(buffer, static_cast<std::size_t>(got));
        std::size_t end;
        while ((end = partial.find('\n')) != std::string::npos) {
            std::string line = partial.substr(0, end);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            partial.erase(0, end + 1);
            const std::lock_guard lock(mutex_);
            lines_.push_back(std::move(line));
            changed_.notify_all();
        }
    }
    // Text after the last line end is dropped, so a line cut short by a kill is not handed out.
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> ChildProcess::nextLine(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || ended_; });
    if (lines_.empty())
        return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

void ChildProcess::kill()
{
    if (started_ && !waited_)
        killProcess();
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    if (!started_)
        return -1;
    if (!waited_) {
        std::optional<int> status = exitStatus(timeout);
        if (!status) {
            killProcess();
            status = exitStatus(std::chrono::seconds(10));
        }
        // The status is kept for later calls, and kill() does nothing from here on.
        waited_ = true;
        status_ = status.value_or(-1);
    }
    return status_;
}
