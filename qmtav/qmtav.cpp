// Our stand-in for the controller maker's library: a small simulated
// controller service, enough to run the program against. Every answer is a
// GBK text that the library owns until it comes back through freeBuffer().
#include "heartbeat.h"
#include "lifetime.h"
#include "qmtav.h"
#include "recordcheck.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <unordered_set>

// On Windows the entries are exported by the .def file, and the build sets
// this empty.
#ifndef QMTAV_EXPORT
#define QMTAV_EXPORT __attribute__((visibility("default")))
#endif

namespace {

using Clock = std::chrono::steady_clock;
// The controller link takes a moment: what a command gives the service to
// report comes a little after the command's own answer.
constexpr auto ReportDelay = std::chrono::milliseconds(300);
// Reports made while no callback is set wait for one, up to this many; past
// it the oldest go.
constexpr std::size_t HeldReports = 100;

// 控制器服务未运行
const char* const NotRunning = "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xCE\xB4\xD4\xCB\xD0\xD0";

// 控制器服务：开始工作
const char* const Started = "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xBF\xAA\xCA\xBC\xB9\xA4\xD7\xF7";

// The service thread is the simulated controller link: it reports its state
// through the callback from its own thread when it changes (at start, and
// when a permission has gone to the controller) and otherwise rarely: a
// heartbeat whenever it has reported nothing for a heartbeat interval, one
// minute unless QMTAV_HEARTBEAT_SECONDS, read at each start, says otherwise.
//
// The callback is only ever invoked with callbackMutex_ held, so once
// setCallback() has returned, the callback it replaced is not running and
// is never called again. The mutex is recursive so that a callback may
// itself call setCallback().
//
// What the service reports while no callback is set is held, and the service
// thread hands it, in order, to the next callback set: a program that
// registers its callback only after starting the service still gets the
// first report. Every callback thus comes from the service thread.
class Service {
public:
    ~Service();

    std::string start();
    std::string stop();
    std::string state();
    void report(std::string text);
    void setCallback(QmtavCallback callback);

    char* own(const std::string& text);
    int32_t release(char* buffer);

private:
    void run();
    void push(const std::string& text);
    void pushHeld();
    bool onServiceThread() const;

    std::mutex control_;  // one start or stop at a time
    std::mutex mutex_;    // guards what follows, up to thread_
    std::condition_variable wake_;
    bool running_ = false;
    bool stopping_ = false;
    bool callbackSet_ = false;  // a callback was set: the thread hands it what is held
    std::chrono::milliseconds heartbeat_ = DefaultHeartbeat;
    std::deque<std::pair<Clock::time_point, std::string>> reports_;  // due, text
    std::thread thread_;
    std::atomic<std::thread::id> threadId_;

    std::recursive_mutex callbackMutex_;
    QmtavCallback callback_ = nullptr;
    int32_t sequence_ = 0;
    std::deque<std::string> held_;

    std::mutex buffersMutex_;
    std::unordered_set<char*> buffers_;
};

Service::~Service()
{
    // The service thread has been ended by the system, perhaps holding one
    // of the locks: touch nothing but the thread object, which would end
    // the process on a thread it still thinks joinable.
    if (lifetime::processEnding()) {
        if (thread_.joinable())
            thread_.detach();
        return;
    }
    setCallback(nullptr);
    if (!onServiceThread())
        stop();
    for (char* buffer : buffers_)
        std::free(buffer);
}

bool Service::onServiceThread() const
{
    return std::this_thread::get_id() == threadId_;
}

std::string Service::start()
{
    // 不能在回调中启动或停止控制器服务
    static const std::string FromCallback = "\xB2\xBB\xC4\xDC\xD4\xDA\xBB\xD8\xB5\xF7\xD6\xD0\xC6\xF4\xB6\xAF"
                                            "\xBB\xF2\xCD\xA3\xD6\xB9\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1";
    if (onServiceThread())
        return FromCallback;
    std::lock_guard control(control_);
    std::lock_guard lock(mutex_);
    if (running_)
        return "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xD2\xD1\xD4\xDA\xD4\xCB\xD0\xD0";  // 控制器服务已在运行
    heartbeat_ = HeartbeatInterval(std::getenv("QMTAV_HEARTBEAT_SECONDS"));
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
    running_ = true;
    lifetime::serviceStarted();
    return "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xD2\xD1\xC6\xF4\xB6\xAF";  // 控制器服务已启动
}

std::string Service::stop()
{
    if (onServiceThread())
        // 不能在回调中启动或停止控制器服务
        return "\xB2\xBB\xC4\xDC\xD4\xDA\xBB\xD8\xB5\xF7\xD6\xD0\xC6\xF4\xB6\xAF"
               "\xBB\xF2\xCD\xA3\xD6\xB9\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1";
    std::lock_guard control(control_);
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        if (!running_)
            return NotRunning;
        stopping_ = true;
        thread = std::move(thread_);
    }
    wake_.notify_all();
    thread.join();
    {
        std::lock_guard lock(mutex_);
        running_ = false;
        stopping_ = false;
        callbackSet_ = false;
        reports_.clear();
        threadId_ = std::thread::id();
    }
    {
        std::lock_guard lock(callbackMutex_);
        held_.clear();  // this run's: the next start begins afresh
    }
    lifetime::serviceStopped();
    return "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xD2\xD1\xCD\xA3\xD6\xB9";  // 控制器服务已停止
}

// 控制器服务：运行中，心跳间隔 S 秒，N 条上报等待回调
std::string Service::state()
{
    std::chrono::milliseconds heartbeat;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_)
            return NotRunning;
        heartbeat = heartbeat_;
    }
    std::size_t held = 0;
    {
        std::lock_guard lock(callbackMutex_);
        held = held_.size();
    }
    return "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xD4\xCB\xD0\xD0\xD6\xD0\xA3\xAC\xD0\xC4\xCC\xF8"
           "\xBC\xE4\xB8\xF4 "
        + SecondsText(heartbeat) + " \xC3\xEB\xA3\xAC" + std::to_string(held)
        + " \xCC\xF5\xC9\xCF\xB1\xA8\xB5\xC8\xB4\xFD\xBB\xD8\xB5\xF7";
}

void Service::report(std::string text)
{
    {
        std::lock_guard lock(mutex_);
        if (!running_ || stopping_)
            return;
        reports_.emplace_back(Clock::now() + ReportDelay, std::move(text));
    }
    wake_.notify_all();
}

void Service::run()
{
    // Not a word before start() has finished, so that it knows this thread.
    { std::lock_guard lock(mutex_); }
    push(Started);
    unsigned beat = 0;
    std::unique_lock lock(mutex_);
    auto next = Clock::now() + heartbeat_;
    while (!stopping_) {
        const auto now = Clock::now();
        std::string text;
        if (callbackSet_) {
            callbackSet_ = false;
            lock.unlock();
            pushHeld();
            lock.lock();
            continue;
        }
        if (!reports_.empty() && reports_.front().first <= now) {
            text = std::move(reports_.front().second);
            reports_.pop_front();
        } else if (next <= now) {
            // 控制器服务：运行中，心跳 N
            text = "\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xD4\xCB\xD0\xD0\xD6\xD0\xA3\xAC\xD0\xC4\xCC\xF8 "
                + std::to_string(++beat);
        } else {
            wake_.wait_until(lock, reports_.empty() ? next : std::min(next, reports_.front().first));
            continue;
        }
        lock.unlock();
        push(text);
        lock.lock();
        next = Clock::now() + heartbeat_;  // a heartbeat only after a quiet interval
    }
}

void Service::push(const std::string& text)
{
    std::lock_guard lock(callbackMutex_);
    pushHeld();
    if (callback_) {
        callback_(++sequence_, text.c_str());
        return;
    }
    if (held_.size() == HeldReports)
        held_.pop_front();
    held_.push_back(text);
}

void Service::pushHeld()
{
    std::lock_guard lock(callbackMutex_);
    while (callback_ && !held_.empty()) {
        const std::string text = std::move(held_.front());
        held_.pop_front();
        callback_(++sequence_, text.c_str());
    }
}

void Service::setCallback(QmtavCallback callback)
{
    bool handOver = false;
    {
        std::lock_guard lock(callbackMutex_);
        callback_ = callback;
        handOver = callback && !held_.empty();
    }
    if (!handOver)
        return;
    {
        std::lock_guard lock(mutex_);
        callbackSet_ = true;
    }
    wake_.notify_all();
}

char* Service::own(const std::string& text)
{
    char* buffer = static_cast<char*>(std::malloc(text.size() + 1));
    if (!buffer)
        return nullptr;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    try {
        std::lock_guard lock(buffersMutex_);
        buffers_.insert(buffer);
    } catch (...) {
        std::free(buffer);
        return nullptr;
    }
    return buffer;
}

// A pointer that is not an answer of ours, or that came back already, is
// left alone rather than freed twice.
int32_t Service::release(char* buffer)
{
    if (!buffer)
        return 0;
    std::lock_guard lock(buffersMutex_);
    if (buffers_.erase(buffer) == 0)
        return -1;
    std::free(buffer);
    return 0;
}

Service service;

std::string answer(int32_t code, const char* text)
{
    switch (code) {
    case 0:
        return service.start();
    case 1:
        return service.stop();
    case 2:
        return service.state();
    case 11: {
        const RecordCheck check = CheckPermissionRecord(text ? text : "");
        if (check.accepted)
            // 控制器服务：已向控制器 ip 下发卡号 card 的权限
            service.report("\xBF\xD8\xD6\xC6\xC6\xF7\xB7\xFE\xCE\xF1\xA3\xBA\xD2\xD1\xCF\xF2\xBF\xD8\xD6\xC6\xC6\xF7 "
                           + check.controller + " \xCF\xC2\xB7\xA2\xBF\xA8\xBA\xC5 " + check.card
                           + " \xB5\xC4\xC8\xA8\xCF\xDE");
        return check.answer;
    }
    default:
        return "\xCE\xB4\xD6\xAA\xC3\xFC\xC1\xEE\xA3\xBA" + std::to_string(code);  // 未知命令：N
    }
}

}  // namespace

extern "C" {

QMTAV_EXPORT char* QMTAV_CALL call(int32_t code, const char* text)
{
    try {
        return service.own(answer(code, text));
    } catch (...) {
        return nullptr;  // out of memory: no answer rather than an error thrown into C
    }
}

QMTAV_EXPORT int32_t QMTAV_CALL freeBuffer(char* buffer)
{
    return service.release(buffer);
}

QMTAV_EXPORT int32_t QMTAV_CALL setCallback(QmtavCallback callback)
{
    service.setCallback(callback);
    return 0;
}
}
