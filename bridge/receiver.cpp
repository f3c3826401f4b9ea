/*
 * Moves UDP datagrams into a journal on a background thread, in batches, while other threads may
 * add single texts through a second journal connection. The constructor binds the socket, so a
 * taken port shows before start(); run() then receives, gathers and commits until stop_ is set and
 * wake_ signalled. written_ is called after each write with the last row's id, from run()'s thread
 * or from the caller of writeLibraryText(), so it must bear calls from two threads at once.
 */
#include "receiver.h"

#include "wallclock.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace bridge {

namespace {

constexpr std::size_t DatagramLimit = 8192;  // longer ones are discarded whole
constexpr std::size_t MaxBatch = 256;        // datagrams a transaction at most
constexpr int ReceiveQueueBytes = 8 * 1024 * 1024;
constexpr int WaitPeriodMs = 1000;
constexpr auto GatherTime = std::chrono::milliseconds(10);

}  // namespace

ReportReceiver::ReportReceiver(const std::string& journalPath, int port, Written written, Failed failed)
    : journalPath_(journalPath), written_(std::move(written)), failed_(std::move(failed))
{
    net::Endpoint local;
    local.port = net::toNetworkPort(port);
    socket_ = net::openBound(local);
    if (!socket_.valid()) {
        const int error = net::lastError();
        throw ReceiverError("UDP port " + std::to_string(port) + " cannot be listened on: " +
                            net::errorText(error) + " (error " + std::to_string(error) + ")");
    }
    net::setReceiveBuffer(socket_.get(), ReceiveQueueBytes);
}

ReportReceiver::~ReportReceiver()
{
    // A std::thread destroyed while still joinable would end the program.
    stop();
}

void ReportReceiver::start()
{
    thread_ = std::thread([this] { run(); });
}

void ReportReceiver::stop()
{
    // The flag goes up before the signal, so the woken loop finds it set. Without start(), or on a
    // second call, there is nothing to join.
    stop_ = true;
    wake_.signal();
    if (thread_.joinable())
        thread_.join();
}

void ReportReceiver::writeLibraryText(const std::string& gbk, std::int64_t timeMs)
{
    // Held through written_() as well: a callback that called writeLibraryText() again would lock
    // itself out.
    std::lock_guard lock(textLock_);
    if (!textJournal_)
        textJournal_ = std::make_unique<journal::Journal>(journalPath_);
    journal::Entry entry;
    entry.timeMs = timeMs;
    entry.kind = journal::Kind::LibraryText;
    entry.bytes = gbk;
    textJournal_->write(std::span<journal::Entry>(&entry, 1));
    written_(entry.id);
}

// Datagrams that come close together share a transaction: one commit at
// most every GatherTime while they stream in, at once after a quiet spell.
void ReportReceiver::run()
{
    using Clock = std::chrono::steady_clock;
    try {
        journal::Journal journal(journalPath_);
        const net::Handle handles[] = {socket_.get()};
        std::vector<bool> ready;
        std::vector<char> buffer(DatagramLimit);
        std::vector<journal::Entry> batch;
        Clock::time_point lastCommit;
        while (!stop_) {
            int timeoutMs = WaitPeriodMs;
            // With a commit at 100 ms and a datagram held at 104, this waits 6 ms more; rounding
            // up keeps a remainder under 1 ms from becoming a zero wait that spins.
            if (!batch.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastCommit + GatherTime - Clock::now());
                timeoutMs = std::max(0, static_cast<int>(left.count()));
            }
            if (net::waitReadable(handles, wake_.handle(), timeoutMs, ready) > 0) {
                net::Endpoint from;
                const long n = net::receiveFrom(socket_.get(), buffer.data(), buffer.size(), from);
                if (n >= 0) {  // else too long, or an error of that datagram alone
                    journal::Entry& entry = batch.emplace_back();
                    entry.timeMs = wallclock::nowMs();
                    entry.kind = journal::Kind::Datagram;
                    entry.peer = net::dotted(from.address);
                    entry.peerPort = net::fromNetworkPort(from.port);
                    entry.bytes.assign(buffer.data(), static_cast<std::size_t>(n));
                }
                if (batch.size() < MaxBatch && Clock::now() < lastCommit + GatherTime)
                    continue;
            }
            if (batch.empty())
                continue;
            journal.write(batch);
            lastCommit = Clock::now();
            written_(batch.back().id);
            batch.clear();
        }
        // Datagrams gathered when the stop came are still written.
        if (!batch.empty()) {
            journal.write(batch);
            written_(batch.back().id);
        }
    } catch (const std::exception& e) {
        // An exception leaving the thread would end the program; receiving ends here instead.
        failed_(e.what());
    }
}

}  // namespace bridge
