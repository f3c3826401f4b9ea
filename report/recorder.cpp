#include "recorder.h"

#include "wallclock.h"

#include <chrono>
#include <utility>

namespace report {

namespace {

using Clock = std::chrono::steady_clock;

// As the window's listener: a longer datagram is discarded whole.
constexpr std::size_t DatagramLimit = 8192;
// Datagrams taken from the socket per system call, at most.
constexpr std::size_t Batch = 64;
// Rows a transaction at most: about what a full receive queue holds, so that
// a stop that comes while datagrams pour in still ends.
constexpr std::size_t MaxRows = 8192;
// Asked for so that what arrives while a batch is written waits in the queue
// (the system may grant less).
constexpr int ReceiveQueue = 8 << 20;
constexpr auto CommitEvery = std::chrono::milliseconds(Recorder::CommitEveryMs);

}  // namespace

BindError::BindError(int port, int error)
    : std::runtime_error("cannot listen on UDP port " + std::to_string(port) + ": " + net::errorMessage(error)),
      port_(port),
      error_(error)
{
}

Recorder::Recorder(int port, std::unique_ptr<journal::Journal> journal, Handlers handlers)
    : journal_(std::move(journal)), handlers_(std::move(handlers))
{
    socket_ = net::openBound({0, net::toNetworkPort(port)});
    if (!socket_.valid())
        throw BindError(port, net::lastError());
    net::setReceiveBuffer(socket_.get(), ReceiveQueue);
    buffer_.resize(Batch * DatagramLimit);
    received_.resize(Batch);
}

Recorder::~Recorder()
{
    stop();
}

void Recorder::start()
{
    thread_ = std::thread([this] { run(); });
}

void Recorder::stop()
{
    stopping_ = true;
    stopSignal_.signal();
    if (thread_.joinable())
        thread_.join();
}

void Recorder::libraryText(const std::string& gbk, std::int64_t timeMs)
{
    journal::Entry entry;
    entry.timeMs = timeMs;
    entry.kind = journal::Kind::LibraryText;
    entry.bytes = gbk;
    commit(std::span(&entry, 1));
}

void Recorder::run()
{
    std::vector<journal::Entry> batch;
    try {
        Clock::time_point lastCommit;
        while (!stopping_) {
            if (!waitForDatagrams())
                continue;
            gather(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastCommit).count());
            takeWaiting(batch);
            commit(batch);
            batch.clear();
            lastCommit = Clock::now();
        }
        takeWaiting(batch);
        commit(batch);
    } catch (const std::exception& e) {
        if (handlers_.failed)
            handlers_.failed(e.what());
        committedSignal_.signal();
    }
}

// Sleeps until a datagram is waiting or a stop is asked for: true for a
// datagram.
bool Recorder::waitForDatagrams()
{
    const net::Handle sockets[] = {socket_.get()};
    std::vector<bool> ready;
    const int n = net::waitReadable(sockets, stopSignal_.handle(), -1, ready);
    if (n < 0)
        throw std::runtime_error("waiting for datagrams failed: " + net::errorMessage(net::lastError()));
    return n > 0 && !stopping_;
}

// Lets the datagrams gather in the queue until the next commit is due; the
// socket is not watched meanwhile, so that each one does not wake the thread.
void Recorder::gather(std::int64_t sinceCommitMs)
{
    if (sinceCommitMs >= CommitEveryMs)
        return;
    std::vector<bool> ready;
    net::waitReadable({}, stopSignal_.handle(), static_cast<int>(CommitEveryMs - sinceCommitMs), ready);
}

// Everything waiting, a batch a system call, up to MaxRows.
void Recorder::takeWaiting(std::vector<journal::Entry>& batch)
{
    int taken;
    do {
        taken = net::receiveWaiting(socket_.get(), buffer_.data(), DatagramLimit, received_);
        if (taken <= 0)
            return;  // as the window's listener: a receive error is dropped
        const std::int64_t now = wallclock::nowMs();
        for (std::size_t i = 0; i < static_cast<std::size_t>(taken); ++i) {
            const net::Received& r = received_[i];
            if (r.size < 0)
                continue;  // longer than DatagramLimit: discarded
            journal::Entry& e = batch.emplace_back();
            e.timeMs = now;
            e.peer = net::dotted(r.from.address);
            e.peerPort = net::fromNetworkPort(r.from.port);
            e.bytes.assign(reinterpret_cast<const char*>(buffer_.data() + i * DatagramLimit),
                           static_cast<std::size_t>(r.size));
        }
    } while (static_cast<std::size_t>(taken) == Batch && batch.size() < MaxRows);
}

void Recorder::commit(std::span<journal::Entry> entries)
{
    if (entries.empty())
        return;
    {
        const std::lock_guard lock(writeLock_);
        if (journal_)
            journal_->write(entries);
        if (handlers_.committed)
            handlers_.committed(entries);
    }
    committedSignal_.signal();
}

}  // namespace report
