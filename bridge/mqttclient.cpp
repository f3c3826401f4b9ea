#include "mqttclient.h"

#include "socket.h"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <span>
#include <stdexcept>
#include <vector>

namespace bridge {

namespace {

constexpr int KeepAliveSeconds = 30;
// Messages sent before the first acknowledgement is needed: the bridge keeps
// its own window (see Bridge), the client library sends at once what it gets.
constexpr unsigned ClientInFlight = 0;
// How often the keep-alive is looked at (mosquitto_loop_misc) when nothing
// else wakes the client: a ping that goes out this much after it was due
// still reaches the broker well within the 1.5 keep-alive periods it waits
// before it drops a silent client; a broker that stopped answering is noticed
// this much later at most.
constexpr std::int64_t MiscEveryMs = KeepAliveSeconds * 1000 / 6;

std::int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void initLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

}  // namespace

MqttClient::MqttClient(const Settings& settings, const std::string& willTopic, const std::string& willPayload,
                       Handlers handlers)
    : settings_(settings), handlers_(std::move(handlers))
{
    initLibrary();
    mosq_.reset(mosquitto_new(settings.clientId.c_str(), true, this));
    if (!mosq_)
        throw std::runtime_error("the MQTT client cannot be made: " + std::string(std::strerror(errno)));
    mosquitto_int_option(mosq_.get(), MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_.get(), ClientInFlight);
    mosquitto_connect_callback_set(mosq_.get(), onConnect);
    mosquitto_publish_callback_set(mosq_.get(), onPublish);
    mosquitto_message_callback_set(mosq_.get(), onMessage);
    mosquitto_log_callback_set(mosq_.get(), onLog);
    mosquitto_will_set(mosq_.get(), willTopic.c_str(), static_cast<int>(willPayload.size()), willPayload.data(), 1, true);
    if (!settings.username.empty())
        mosquitto_username_pw_set(mosq_.get(), settings.username.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    if (settings.broker.tls) {
        const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const int rc = mosquitto_tls_set(mosq_.get(), caFile, caPath, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw SettingsError("ca-file " + (caFile ? settings.caFile : std::string(caPath)) + ": " +
                                mosquitto_strerror(rc));
        mosquitto_tls_opts_set(mosq_.get(), 1, nullptr, nullptr);  // verify the broker's certificate
    }
}

MqttClient::~MqttClient() = default;

void MqttClient::Destroy::operator()(mosquitto* m) const { mosquitto_destroy(m); }

std::string MqttClient::failure(int code) const
{
    if (code == MOSQ_ERR_ERRNO) {
        // A socket's failure: the library leaves Windows' own number in errno there.
        const int number = net::fromSystemError(errno);
        return *net::errorText(number) ? net::errorMessage(number) : std::strerror(errno);
    }
    if (code == MOSQ_ERR_TLS && !libraryError_.empty())
        return "TLS: " + libraryError_;
    if (code == MOSQ_ERR_CONN_LOST && !libraryError_.empty())
        return libraryError_;
    return mosquitto_strerror(code);
}

std::string MqttClient::connect()
{
    libraryError_.clear();
    const int rc = mosquitto_connect(mosq_.get(), settings_.broker.host.c_str(), settings_.broker.port, KeepAliveSeconds);
    return rc == MOSQ_ERR_SUCCESS ? std::string() : failure(rc);
}

// The library's own mosquitto_loop() also waits on a socket pair to which
// every publish writes a byte, so that a turn follows each message, and
// wakes at least once a second; this wait is on the connection and the
// caller's handles alone, and wakes for the keep-alive only every MiscEveryMs.
std::string MqttClient::loop(int timeoutMs, std::span<const net::Handle> wakes)
{
    const int socket = mosquitto_socket(mosq_.get());
    if (socket < 0)
        return failure(MOSQ_ERR_NO_CONN);
    std::vector<net::Waited> waits{{static_cast<net::Handle>(socket), mosquitto_want_write(mosq_.get())}};
    for (const net::Handle wake : wakes)
        waits.push_back({wake});
    const std::int64_t untilMisc = std::max<std::int64_t>(0, nextMiscMs_ - steadyMs());
    const int wait = static_cast<int>(timeoutMs < 0 ? untilMisc : std::min<std::int64_t>(timeoutMs, untilMisc));
    if (net::wait(waits, wait) < 0)
        return net::errorMessage(net::lastError());
    int rc = MOSQ_ERR_SUCCESS;
    if (waits[0].readable)
        rc = mosquitto_loop_read(mosq_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && waits[0].writable)
        rc = mosquitto_loop_write(mosq_.get(), 1);
    if (rc == MOSQ_ERR_SUCCESS && steadyMs() >= nextMiscMs_) {
        rc = mosquitto_loop_misc(mosq_.get());
        nextMiscMs_ = steadyMs() + MiscEveryMs;
    }
    return rc == MOSQ_ERR_SUCCESS ? std::string() : failure(rc);
}

int MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(mosq_.get(), &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool MqttClient::subscribe(const std::string& topic, int qos)
{
    return mosquitto_subscribe(mosq_.get(), nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::disconnect()
{
    mosquitto_disconnect(mosq_.get());
}

std::string MqttClient::answerText(int code)
{
    return mosquitto_connack_string(code);
}

void MqttClient::onConnect(mosquitto*, void* self, int code)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->handlers_.connected)
        client->handlers_.connected(code);
}

void MqttClient::onPublish(mosquitto*, void* self, int mid)
{
    auto* client = static_cast<MqttClient*>(self);
    if (client->handlers_.acknowledged)
        client->handlers_.acknowledged(mid);
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message)
{
    auto* client = static_cast<MqttClient*>(self);
    if (!client->handlers_.message)
        return;
    const std::string payload(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    client->handlers_.message(message->topic, payload, message->retain);
}

void MqttClient::onLog(mosquitto*, void* self, int level, const char* text)
{
    if (level == MOSQ_LOG_ERR)
        static_cast<MqttClient*>(self)->libraryError_ = text;
}

}  // namespace bridge
