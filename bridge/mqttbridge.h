#pragma once

#include "journal.h"
#include "settings.h"
#include "socket.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace net {
class StopSignal;
}
namespace report {
class Recorder;
}

namespace bridge {

class DoorOpener;

// The bridge between the controllers and an MQTT broker: every datagram that
// arrives on the report port goes into the journal first; every report
// (status datagrams are journaled only) and, with the library on, every text
// of the controller library is then published from the journal, in the
// journal's order, at QoS 1, with the row's id, until the broker has
// acknowledged it. What was not acknowledged before a connection was lost,
// or before the bridge was stopped or killed, goes out again, in order,
// before anything newer: at least once. Rows the journal held before the
// bridge first ran on it are history and are not sent.
//
// Topics under the prefix: reports, agent, status (retained "online" and
// "offline", the last will), and, only when targets are allowed,
// door/open (subscribed) with door/open/result.
class MqttBridge {
public:
    using Log = std::function<void(const std::string&)>;

    // Opens the journal and binds the report port; throws
    // journal::JournalError or report::BindError.
    // A journal row goes out as the JSON object (one line) that events
    // --format jsonl prints, with the row's id as "id": the same id for the
    // same row every time it goes out.
    MqttBridge(Settings settings, Log log);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    // Runs until stop is requested, or until the journal fails, asleep
    // whenever nothing comes in or is due (a stop's handle ends any wait).
    // Returns the exit status: 0 after a stop, 1 after a failure (logged).
    int run(const net::StopSignal& stop);

    // A text of the controller library (GBK) that came at timeMs, from any
    // thread: journaled, then published. Throws journal::JournalError.
    void libraryText(const std::string& gbk, std::int64_t timeMs);

    // The name of the journal marker that holds the last delivered row.
    static constexpr const char* DeliveredMarker = "bridge.delivered";

private:
    struct Session;
    std::string attempt(Session& session, const net::StopSignal& stop);
    void serve(Session& session, const net::StopSignal& stop);
    bool ended(const net::StopSignal& stop) const;
    void pause(const net::StopSignal& stop, int ms);
    int untilSaveMs() const;
    void fill(Session& session);
    void command(Session& session, const std::string& topic, const std::string& payload, bool retained);
    void stopCleanly(Session& session);
    void saveDelivered(bool force);
    std::string topic(const std::string& name) const { return settings_.topic + "/" + name; }

    Settings settings_;
    Log log_;
    journal::Journal journal_;
    std::unique_ptr<DoorOpener> doorOpener_;
    std::atomic<std::int64_t> latest_{0};
    std::atomic<bool> failed_{false};
    // Readable once failed_ is set: ends the waits. Made after the report
    // port is bound (on Windows a wake-up is a pair of loopback sockets,
    // which could take it); the recorder, which signals it, goes first.
    std::unique_ptr<net::WakeUp> failedWake_;
    std::int64_t delivered_ = 0;
    std::int64_t savedDelivered_ = 0;
    std::int64_t lastSaveMs_ = 0;
    // Last: its thread writes latest_ and failed_ and logs, so it is stopped
    // first, before any of them is gone.
    std::unique_ptr<report::Recorder> recorder_;
};

}  // namespace bridge
