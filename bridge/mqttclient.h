#pragma once

#include "settings.h"
#include "socket.h"

#include <functional>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct mosquitto;
struct mosquitto_message;

namespace bridge {

// One connection to the broker, over the broker's own client library: made
// for one attempt and thrown away with it, so that nothing a lost connection
// left queued goes out again behind the bridge's back (the bridge resends
// from its journal, in order). Runs on the thread that calls loop(); the
// handlers are called from there.
class MqttClient {
public:
    struct Handlers {
        std::function<void(int code)> connected;  // the broker's answer, 0: accepted
        std::function<void(int mid)> acknowledged;
        std::function<void(const std::string& topic, const std::string& payload, bool retained)> message;
    };

    // Sets the client id, the last will (willTopic, retained), the
    // credentials and TLS. Throws SettingsError for TLS files it cannot use.
    MqttClient(const Settings& settings, const std::string& willTopic, const std::string& willPayload,
               Handlers handlers);
    ~MqttClient();
    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Opens the connection and sends the request to connect; the broker's
    // answer comes to Handlers::connected from loop(). Empty, or what failed.
    std::string connect();
    // Serves the connection: sleeps until the broker sends, output waiting
    // has room, one of wakes is readable (new rows, a stop), the keep-alive
    // needs a look, or timeoutMs has passed (-1: no limit of its own), then
    // does what that asks. Empty, or why the connection is gone.
    std::string loop(int timeoutMs, std::span<const net::Handle> wakes = {});
    // The message's number, or -1 (the connection is gone).
    int publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    bool subscribe(const std::string& topic, int qos);
    void disconnect();

    // The text of the broker's answer to a request to connect.
    static std::string answerText(int code);

private:
    std::string failure(int code) const;
    static void onConnect(mosquitto*, void* self, int code);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onLog(mosquitto*, void* self, int level, const char* text);

    const Settings& settings_;
    Handlers handlers_;
    struct Destroy {
        void operator()(mosquitto* m) const;
    };
    std::unique_ptr<mosquitto, Destroy> mosq_;
    std::string libraryError_;  // the last error the client library logged (TLS)
    std::int64_t nextMiscMs_ = 0;  // when the keep-alive is looked at next (steady clock)
};

}  // namespace bridge
