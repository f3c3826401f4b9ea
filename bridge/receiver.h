#pragma once

#include "journal.h"
#include "socket.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace bridge {

class ReceiverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The bridge's listener: takes the datagrams that arrive on a UDP port of
// every local IPv4 address (as the window's listener, datagrams over 8,192
// bytes discarded whole) and writes them to the journal, all of them, each
// batch in one transaction; then tells written() the last row's id. Runs a
// thread of its own with a journal connection of its own.
class ReportReceiver {
public:
    using Written = std::function<void(std::int64_t lastId)>;
    using Failed = std::function<void(const std::string& why)>;

    // Binds the port; throws ReceiverError naming it when it cannot (in use).
    ReportReceiver(const std::string& journalPath, int port, Written written, Failed failed);
    ~ReportReceiver();
    ReportReceiver(const ReportReceiver&) = delete;
    ReportReceiver& operator=(const ReportReceiver&) = delete;

    void start();
    void stop();

    // Writes one text of the controller library (GBK), which came at timeMs,
    // to the journal from any thread, and tells written(). Throws
    // journal::JournalError.
    void writeLibraryText(const std::string& gbk, std::int64_t timeMs);

private:
    void run();

    std::string journalPath_;
    Written written_;
    Failed failed_;
    net::Socket socket_;
    net::WakeUp wake_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex textLock_;
    std::unique_ptr<journal::Journal> textJournal_;
};

}  // namespace bridge
