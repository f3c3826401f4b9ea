#include "mqttbridge.h"

#include "dooropener.h"
#include "entryformat.h"
#include "mqttclient.h"
#include "outbox.h"
#include "recorder.h"
#include "stopsignal.h"

#include <algorithm>
#include <chrono>
#include <span>

namespace bridge {

namespace {

using Clock = std::chrono::steady_clock;

// Rows published and not yet acknowledged, at most.
constexpr std::size_t Window = 1000;
constexpr auto ConnectTimeout = std::chrono::seconds(10);
constexpr auto StopTimeout = std::chrono::seconds(3);
constexpr int FirstDelaySeconds = 1;
constexpr int LastDelaySeconds = 30;
constexpr std::int64_t SaveEveryMs = 100;
constexpr int MarkerLockWaitMs = 200;
// The rows the bridge writes, and publishes unless told to publish all.
constexpr const char* Writer = "bridge";
constexpr const char* Online = "online";
constexpr const char* Offline = "offline";

std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

struct MqttBridge::Session {
    std::unique_ptr<MqttClient> client;
    Outbox outbox;
    int connack = -1;    // the broker's answer; -1: none yet
    int offlineMid = -2; // the clean stop's "offline", until acknowledged
};

MqttBridge::MqttBridge(Settings settings, Log log)
    : settings_(std::move(settings)),
      log_(std::move(log)),
      journal_(settings_.journalPath.empty() ? journal::Journal::defaultPath() : settings_.journalPath)
{
    // The first run on a journal: what it holds is history, not pending.
    const auto marker = journal_.marker(DeliveredMarker);
    delivered_ = marker ? *marker : journal_.lastId();
    if (!marker)
        journal_.setMarker(DeliveredMarker, delivered_);
    savedDelivered_ = delivered_;
    latest_ = journal_.lastId();
    // The connection reads rows and saves the marker between turns of the
    // broker's connection: it waits little for another program's lock.
    journal_.setBusyTimeout(MarkerLockWaitMs);
    report::Recorder::Handlers handlers;
    handlers.notice = [this](const std::string& what) { log_(what); };
    handlers.committed = [this](std::span<const journal::Entry> entries) {
        const std::int64_t id = entries.back().id;
        std::int64_t seen = latest_.load();
        while (seen < id && !latest_.compare_exchange_weak(seen, id)) {
        }
    };
    handlers.failed = [this](const std::string& why) {
        log_("the journal cannot be written: " + why);
        failed_ = true;
        failedWake_->signal();
    };
    recorder_ = std::make_unique<report::Recorder>(settings_.reportPort,
                                                   std::make_unique<journal::Journal>(journal_.path()),
                                                   std::move(handlers), Writer);
    failedWake_ = std::make_unique<net::WakeUp>();
    if (!settings_.doorTargets.empty())
        doorOpener_ = std::make_unique<DoorOpener>(
            settings_.doorTargets, journal_,
            "mqtt client " + settings_.clientId + " at " + settings_.broker.text());
}

MqttBridge::~MqttBridge() = default;

void MqttBridge::libraryText(const std::string& gbk, std::int64_t timeMs)
{
    recorder_->libraryText(gbk, timeMs);
}

bool MqttBridge::ended(const net::StopSignal& stop) const
{
    return stop.requested() || failed_;
}

// Waits ms, less when a stop or a failure ends the wait.
void MqttBridge::pause(const net::StopSignal& stop, int ms)
{
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    for (auto now = Clock::now(); now < until && !ended(stop); now = Clock::now()) {
        net::Waited waits[] = {{stop.handle()}, {failedWake_->handle()}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        if (net::wait(waits, static_cast<int>(left)) < 0)
            return;
    }
}

int MqttBridge::run(const net::StopSignal& stop)
{
    recorder_->start();
    log_("listening for reports on UDP port " + std::to_string(settings_.reportPort) + ", journal " + journal_.path() +
         (delivered_ < latest_ ? " (rows after " + std::to_string(delivered_) + " not delivered yet)" : ""));
    int delay = FirstDelaySeconds;
    std::string lastError;  // of the attempt before, said in full once
    for (int attempts = 1; !ended(stop); ++attempts) {
        Session session;
        session.outbox = Outbox(delivered_);
        const std::string error = attempt(session, stop);
        if (error.empty()) {
            delay = FirstDelaySeconds;
            attempts = 0;
            lastError.clear();
            serve(session, stop);
            delivered_ = session.outbox.delivered();
            if (ended(stop)) {
                stopCleanly(session);
                break;
            }
            continue;  // lost: the next attempt at once, then with the delays
        }
        if (stop.requested())
            break;
        // A reason that does not change (a broker certificate that fails the
        // check, a broker away) is said once; later attempts only counted.
        log_((error == lastError ? std::string("the same again") : error) + "; attempt " + std::to_string(attempts) +
             ", the next in " + std::to_string(delay) + " s");
        lastError = error;
        pause(stop, delay * 1000);
        delay = std::min(delay * 2, LastDelaySeconds);
    }
    recorder_->stop();
    saveDelivered(true);
    return failed_ ? 1 : 0;
}

// One attempt to connect, up to the broker's answer: empty, or what failed.
std::string MqttBridge::attempt(Session& session, const net::StopSignal& stop)
{
    const std::string broker = settings_.broker.text();
    MqttClient::Handlers handlers;
    handlers.connected = [&session](int code) { session.connack = code; };
    handlers.acknowledged = [&session](int mid) {
        if (mid == session.offlineMid)
            session.offlineMid = -2;
        session.outbox.acknowledged(mid);
    };
    handlers.message = [this, &session](const std::string& topic, const std::string& payload, bool retained) {
        command(session, topic, payload, retained);
    };
    session.client = std::make_unique<MqttClient>(settings_, topic("status"), Offline, std::move(handlers));
    std::string error = session.client->connect();
    const auto deadline = Clock::now() + ConnectTimeout;
    const net::Handle wakes[] = {stop.handle(), failedWake_->handle()};
    while (error.empty() && session.connack < 0 && !ended(stop)) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            error = "no answer from the broker";
        else
            error = session.client->loop(static_cast<int>(left), wakes);
    }
    if (session.connack > 0)
        return "the broker " + broker + " refused the connection: " + MqttClient::answerText(session.connack);
    if (session.connack < 0)
        return "cannot connect to " + broker + ": " + (error.empty() ? "stopped" : error);
    session.client->publish(topic("status"), Online, 1, true);
    if (doorOpener_)
        session.client->subscribe(topic("door/open"), 1);
    log_("connected to " + broker + " as " + settings_.clientId + ", topics " + settings_.topic + "/..." +
         (doorOpener_ ? " (door-open command on)" : ""));
    return {};
}

// The connection's life: new rows out, acknowledgements and commands in,
// until it is lost or a stop is asked for.
void MqttBridge::serve(Session& session, const net::StopSignal& stop)
{
    const net::Handle wakes[] = {recorder_->handle(), stop.handle(), failedWake_->handle()};
    while (!ended(stop)) {
        // Drained before the rows are looked for: a commit after the look
        // leaves the handle readable and ends the next wait at once.
        recorder_->drain();
        fill(session);
        const std::string error = session.client->loop(untilSaveMs(), wakes);
        delivered_ = session.outbox.delivered();
        saveDelivered(false);
        if (!error.empty()) {
            log_("lost the broker " + settings_.broker.text() + ": " + error);
            return;
        }
    }
}

// Publishes the journal's rows after the cursor, in order, while the window
// has room.
void MqttBridge::fill(Session& session)
{
    Outbox& outbox = session.outbox;
    while (outbox.inFlight() < Window && outbox.cursor() < latest_.load()) {
        journal::Query query;
        query.afterId = outbox.cursor();
        if (!settings_.publishAll)
            query.writer = Writer;
        query.limit = static_cast<std::int64_t>(Window - outbox.inFlight());
        bool gone = false;
        std::size_t rows = 0;
        journal_.read(query, [&](const journal::Entry& entry) {
            ++rows;
            if (gone)
                return;
            std::string name;
            std::string payload;
            if (format::isReport(entry)) {
                name = "reports";
                payload = format::jsonLine(entry);
            } else if (entry.kind == journal::Kind::LibraryText && settings_.agent) {
                name = "agent";
                payload = format::libraryTextJson(entry);
            }
            if (name.empty()) {
                outbox.passed(entry.id);
                return;
            }
            const int mid = session.client->publish(topic(name), payload, 1, false);
            if (mid < 0)
                gone = true;  // the connection is gone: loop() says so
            else
                outbox.published(entry.id, mid);
        });
        // Gone, or nothing more yet: the next turn goes on from the cursor.
        if (gone || rows == 0)
            return;
    }
}

void MqttBridge::command(Session& session, const std::string& topic, const std::string& payload, bool retained)
{
    if (!doorOpener_ || topic != this->topic("door/open"))
        return;
    // An empty message is how a retained command is cleared from the broker
    // (its subscribers get it too): nobody asks for anything with it.
    if (payload.empty()) {
        log_("an empty message on door/open (a retained command cleared): nothing to do");
        return;
    }
    const std::string result = doorOpener_->handle(payload, retained);
    log_("door-open command " + logExcerpt(payload) + ": " + logExcerpt(result));
    session.client->publish(this->topic("door/open/result"), result, 1, false);
}

// A stop: "offline" in place of the last will, the acknowledgements still on
// their way taken in, for a few seconds at most.
void MqttBridge::stopCleanly(Session& session)
{
    session.offlineMid = session.client->publish(topic("status"), Offline, 1, true);
    const auto deadline = Clock::now() + StopTimeout;
    // The stop's handle stays readable: this wait is on the connection alone.
    for (auto now = Clock::now(); session.offlineMid >= 0 && now < deadline; now = Clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        if (!session.client->loop(static_cast<int>(left)).empty())
            break;
    }
    delivered_ = session.outbox.delivered();
    session.client->disconnect();
    log_("stopped; delivered up to row " + std::to_string(delivered_));
}

// How long the wait may last before a delivered row's marker is due to be
// saved; -1: none waits.
int MqttBridge::untilSaveMs() const
{
    if (delivered_ == savedDelivered_)
        return -1;
    return static_cast<int>(std::max<std::int64_t>(0, SaveEveryMs - (steadyMs() - lastSaveMs_)));
}

void MqttBridge::saveDelivered(bool force)
{
    const std::int64_t now = steadyMs();
    if (delivered_ == savedDelivered_ || (!force && now - lastSaveMs_ < SaveEveryMs))
        return;
    lastSaveMs_ = now;
    try {
        journal_.setMarker(DeliveredMarker, delivered_);
    } catch (const journal::JournalError& e) {
        // Locked by another program, or a full disk: the marker only saves
        // a resend after a restart, so it waits for the next turn.
        if (e.cause() == journal::JournalError::Cause::Other)
            throw;
        return;
    }
    savedDelivered_ = delivered_;
}

}  // namespace bridge
