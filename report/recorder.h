#pragma once

#include "journal.h"
#include "blockindexer.h"
#include "socket.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace report {

// The report port could not be bound. what() says it in the listener's
// words; a face that words it otherwise takes port() and error().
class BindError : public std::runtime_error {
public:
    BindError(int port, int error);
    int port() const { return port_; }
    int error() const { return error_; }  // a Windows Sockets number

private:
    int port_;
    int error_;
};

// Takes the datagrams that arrive on a UDP port of every local IPv4 address
// (as the window's listener, datagrams over 8,192 bytes discarded whole),
// each with the address it was sent to where the system tells it (else
// 0.0.0.0; see journal::Entry::to), and writes them to the journal, a batch in one transaction, on a thread of its
// own; then hands the committed entries to committed() and makes handle()
// readable, so that another thread can wait for new rows instead of asking.
// Without a journal the entries are handed on as they come, with id 0.
// Behind the writes, a BlockIndexer keeps the journal's index of blocks.
//
// While datagrams stream in they gather in the socket's receive queue, and
// the thread takes them at most once every CommitEvery: waking a thread and
// committing cost far more than a row, so at any rate the thread wakes and
// commits about 50 times a second. The first datagram after a quiet spell
// goes through at once.
class Recorder {
public:
    struct Handlers {
        // Called with every batch once it is committed, in the journal's
        // order: from the recorder's thread, or from libraryText()'s caller.
        std::function<void(std::span<const journal::Entry>)> committed;
        // The journal could not be written (or the wait for datagrams
        // failed): called once, from the thread, which then ends.
        std::function<void(const std::string& why)> failed;
        // Said once when the journal is locked by another connection or its
        // disk is full (what arrives is then held and the write tried
        // again), and once when it is written again; from the thread.
        // Also once when the journal's index of blocks cannot be kept
        // (searches then read the rows one by one), from its thread.
        std::function<void(const std::string& what)> notice;
    };

    // What is held in memory while the journal cannot be written, at most:
    // datagram bytes and the bookkeeping of each (a minute and more of
    // 2,000 reports a second); what comes beyond it is dropped and counted.
    static constexpr std::size_t HeldBytes = 256u << 20;

    static constexpr int CommitEveryMs = 20;

    // Binds the port; throws BindError. journal may be null: nothing is
    // written. Every row is marked as written by writer (the program's
    // name: "listen", "bridge"). Receives nothing until start().
    Recorder(int port, std::unique_ptr<journal::Journal> journal, Handlers handlers, std::string writer = {});
    // stop(), for a recorder not stopped by hand; never throws.
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start();
    // Writes what has arrived and is not yet written, then ends the thread.
    // A write that fails goes to failed().
    void stop();

    // Writes one text of the controller library (GBK) that came at timeMs,
    // from any thread, and hands it to committed(): while the thread runs,
    // with the datagrams, in the order they came (held with them while the
    // journal is locked); before start() and after stop() at once, throwing
    // journal::JournalError.
    void libraryText(const std::string& gbk, std::int64_t timeMs);

    // Readable after every commit until drain(). Whoever waits on it drains
    // it first and then looks for new rows, so that none goes unnoticed.
    net::Handle handle() const { return committedSignal_.handle(); }
    void drain() { committedSignal_.drain(); }

private:
    void run();
    bool waitForDatagrams(int timeoutMs);
    void gather(std::int64_t sinceCommitMs);
    void takeWaiting(std::vector<journal::Entry>& batch);
    void takeTexts(std::vector<journal::Entry>& batch);
    bool hold(journal::Entry&& entry, std::vector<journal::Entry>& batch);
    void tryCommit(std::vector<journal::Entry>& batch);
    void commit(std::span<journal::Entry> entries);

    std::unique_ptr<journal::Journal> journal_;
    Handlers handlers_;
    std::string writer_;
    net::Socket socket_;  // before the wake-ups: bound first
    int listened_ = 0;    // the port socket_ is bound to
    net::WakeUp wake_;  // a stop, or a library text queued
    net::WakeUp committedSignal_;
    std::mutex writeLock_;  // one commit and its hand-over at a time
    std::unique_ptr<journal::BlockIndexer> indexer_;  // while started; under writeLock_
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> running_ = false;
    std::mutex textsLock_;
    std::vector<journal::Entry> texts_;  // queued by libraryText() for the thread
    std::vector<std::uint8_t> buffer_;
    std::vector<net::Received> received_;
    // While the journal cannot be written: why, how much is held, how much
    // was dropped, and when to try again. The thread's alone.
    std::optional<journal::JournalError::Cause> blocked_;
    std::size_t heldBytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::chrono::steady_clock::time_point retryAt_;
    std::chrono::milliseconds retryDelay_{0};
    std::thread thread_;
};

}  // namespace report
