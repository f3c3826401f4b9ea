#include "recorder.h"

#include "wallclock.h"

#include <algorithm>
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
// How long a write waits for another connection's lock: short while the
// socket must be served, the journal's usual wait at the stop.
constexpr int LockWaitMs = 500;
constexpr int StopLockWaitMs = 10000;
// Between tries at a blocked journal: doubling from the first to the last.
constexpr std::chrono::milliseconds FirstRetry{250};
constexpr std::chrono::milliseconds LastRetry{4000};

}  // namespace

BindError::BindError(int port, int error)
    : std::runtime_error("cannot listen on UDP port " + std::to_string(port) + ": " + net::errorMessage(error)),
      port_(port),
      error_(error)
{
}

namespace {

// The report port, bound before anything else of the recorder is made: on
// Windows a wake-up is a pair of loopback sockets, which could take it.
net::Socket bound(int port)
{
    net::Socket socket = net::openBound({0, net::toNetworkPort(port)});
    if (!socket.valid())
        throw BindError(port, net::lastError());
    return socket;
}

}  // namespace

Recorder::Recorder(int port, std::unique_ptr<journal::Journal> journal, Handlers handlers, std::string writer)
    : journal_(std::move(journal)), handlers_(std::move(handlers)), writer_(std::move(writer)), socket_(bound(port))
{
    net::setReceiveBuffer(socket_.get(), ReceiveQueue);
    // Where each datagram was sent; where the system will not tell, the
    // port listened on (the one given it for port 0) of any address.
    net::askDestination(socket_.get());
    net::Endpoint local;
    listened_ = net::localEndpoint(socket_.get(), local) ? net::fromNetworkPort(local.port) : port;
    buffer_.resize(Batch * DatagramLimit);
    received_.resize(Batch);
}

Recorder::~Recorder()
{
    stop();
}

void Recorder::start()
{
    // Waiting less than a second for another connection's lock, so that the
    // socket is served meanwhile; longer locks are waited out here.
    if (journal_) {
        journal_->setBusyTimeout(LockWaitMs);
        const std::lock_guard lock(writeLock_);
        indexer_ = std::make_unique<journal::BlockIndexer>(journal_->path(), [this](const std::string& why) {
            if (handlers_.notice)
                handlers_.notice("the journal's index is not kept (a search reads every row): " + why);
        });
    }
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void Recorder::stop()
{
    stopping_ = true;
    wake_.signal();
    if (thread_.joinable())
        thread_.join();
    // A text queued after the thread's last look is written here.
    std::vector<journal::Entry> left;
    {
        const std::lock_guard lock(textsLock_);
        running_ = false;
        left.swap(texts_);
    }
    try {
        commit(left);
    } catch (const std::exception& e) {
        if (handlers_.failed)
            handlers_.failed(e.what());
    }
    const std::lock_guard lock(writeLock_);
    indexer_.reset();
}

void Recorder::libraryText(const std::string& gbk, std::int64_t timeMs)
{
    journal::Entry entry;
    entry.timeMs = timeMs;
    entry.kind = journal::Kind::LibraryText;
    entry.bytes = gbk;
    entry.writer = writer_;
    {
        const std::lock_guard lock(textsLock_);
        if (running_) {
            texts_.push_back(std::move(entry));
            wake_.signal();
            return;
        }
    }
    commit(std::span(&entry, 1));
}

void Recorder::run()
{
    std::vector<journal::Entry> batch;  // received, not yet committed
    try {
        Clock::time_point lastCommit;
        while (!stopping_) {
            int timeoutMs = -1;
            if (blocked_)
                timeoutMs = static_cast<int>(std::max<std::int64_t>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(retryAt_ - Clock::now()).count()));
            if (waitForDatagrams(timeoutMs)) {
                gather(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - lastCommit).count());
                takeWaiting(batch);
            }
            takeTexts(batch);
            if (batch.empty() || (blocked_ && Clock::now() < retryAt_))
                continue;
            tryCommit(batch);
            lastCommit = Clock::now();
        }
        takeWaiting(batch);
        takeTexts(batch);
        if (journal_)
            journal_->setBusyTimeout(StopLockWaitMs);
        commit(batch);
    } catch (const std::exception& e) {
        std::string why = e.what();
        if (!batch.empty())
            why += " (" + std::to_string(batch.size()) + " received and not written)";
        if (handlers_.failed)
            handlers_.failed(why);
        committedSignal_.signal();
    }
}

// Sleeps until a datagram is waiting, a text is queued, a stop is asked for
// or timeoutMs (-1: no end) is over: true for a datagram.
bool Recorder::waitForDatagrams(int timeoutMs)
{
    const net::Handle sockets[] = {socket_.get()};
    std::vector<bool> ready;
    bool woken = false;
    const int n = net::waitReadable(sockets, wake_.handle(), timeoutMs, ready, &woken);
    if (n < 0)
        throw std::runtime_error("waiting for datagrams failed: " + net::errorMessage(net::lastError()));
    if (woken && !stopping_)
        wake_.drain();
    return n > 0 && !stopping_;
}

// Lets the datagrams gather in the queue until the next commit is due; the
// socket is not watched meanwhile, so that each one does not wake the thread.
void Recorder::gather(std::int64_t sinceCommitMs)
{
    if (sinceCommitMs >= CommitEveryMs)
        return;
    std::vector<bool> ready;
    net::waitReadable({}, wake_.handle(), static_cast<int>(CommitEveryMs - sinceCommitMs), ready);
}

// Everything waiting, a batch a system call, up to MaxRows a call.
void Recorder::takeWaiting(std::vector<journal::Entry>& batch)
{
    std::size_t rows = 0;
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
            journal::Entry e;
            e.timeMs = now;
            e.peer = net::dotted(r.from.address);
            e.peerPort = net::fromNetworkPort(r.from.port);
            e.writer = writer_;
            if (r.to.port != 0) {
                e.to = net::dotted(r.to.address);
                e.toPort = net::fromNetworkPort(r.to.port);
            } else {
                e.to = "0.0.0.0";
                e.toPort = listened_;
            }
            e.bytes.assign(reinterpret_cast<const char*>(buffer_.data() + i * DatagramLimit),
                           static_cast<std::size_t>(r.size));
            rows += hold(std::move(e), batch);
        }
    } while (static_cast<std::size_t>(taken) == Batch && rows < MaxRows);
}

void Recorder::takeTexts(std::vector<journal::Entry>& batch)
{
    std::vector<journal::Entry> texts;
    {
        const std::lock_guard lock(textsLock_);
        texts.swap(texts_);
    }
    for (journal::Entry& e : texts)
        hold(std::move(e), batch);
}

// Adds an entry to the batch, unless the batch already holds HeldBytes (the
// journal has been blocked that long): then it is dropped and counted.
bool Recorder::hold(journal::Entry&& entry, std::vector<journal::Entry>& batch)
{
    const std::size_t size = sizeof(journal::Entry) + entry.bytes.size() + entry.peer.size();
    if (heldBytes_ + size > HeldBytes) {
        ++dropped_;
        return false;
    }
    heldBytes_ += size;
    batch.push_back(std::move(entry));
    return true;
}

// Commits the batch; a journal that is locked or full keeps it, says so
// once, and is tried again later, less often the longer it stays so.
void Recorder::tryCommit(std::vector<journal::Entry>& batch)
{
    try {
        commit(batch);
    } catch (const journal::JournalError& e) {
        if (e.cause() == journal::JournalError::Cause::Other)
            throw;
        if (!blocked_ && handlers_.notice)
            handlers_.notice(std::string(e.cause() == journal::JournalError::Cause::Full ? "the journal's disk is full"
                                                                                     : "the journal is locked by another program")
                             + " (" + e.what() + "): holding what arrives and trying again");
        blocked_ = e.cause();
        retryDelay_ = std::min(std::max(retryDelay_ * 2, FirstRetry), LastRetry);
        retryAt_ = Clock::now() + retryDelay_;
        return;
    }
    if (blocked_ && handlers_.notice) {
        std::string text = "the journal is written again: " + std::to_string(batch.size()) + " held rows written";
        if (dropped_)
            text += ", " + std::to_string(dropped_) + " dropped beyond the " + std::to_string(HeldBytes >> 20) +
                    " MiB held";
        handlers_.notice(text);
    }
    blocked_.reset();
    retryDelay_ = {};
    dropped_ = 0;
    heldBytes_ = 0;
    batch.clear();
}

void Recorder::commit(std::span<journal::Entry> entries)
{
    if (entries.empty())
        return;
    {
        const std::lock_guard lock(writeLock_);
        if (journal_)
            journal_->write(entries);
        if (indexer_)
            indexer_->poke();
        if (handlers_.committed)
            handlers_.committed(entries);
    }
    committedSignal_.signal();
}

}  // namespace report
