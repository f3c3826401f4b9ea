#include "mqttclient.h"

#include <mosquitto.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace bridge {

namespace {

constexpr int KeepAliveSeconds = 30;
// Messages sent before the first acknowledgement is needed: the bridge keeps
// its own window (see Bridge), the client library sends at once what it gets.
constexpr unsigned ClientInFlight = 0;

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
    mosq_ = mosquitto_new(settings.clientId.c_str(), true, this);
    if (!mosq_)
        throw std::runtime_error("the MQTT client cannot be made: " + std::string(std::strerror(errno)));
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(mosq_, ClientInFlight);
    mosquitto_connect_callback_set(mosq_, onConnect);
    mosquitto_publish_callback_set(mosq_, onPublish);
    mosquitto_message_callback_set(mosq_, onMessage);
    mosquitto_log_callback_set(mosq_, onLog);
    mosquitto_will_set(mosq_, willTopic.c_str(), static_cast<int>(willPayload.size()), willPayload.data(), 1, true);
    if (!settings.username.empty())
        mosquitto_username_pw_set(mosq_, settings.username.c_str(),
                                  settings.password.empty() ? nullptr : settings.password.c_str());
    if (settings.broker.tls) {
        const char* caFile = settings.caFile.empty() ? nullptr : settings.caFile.c_str();
        const char* caPath = caFile ? nullptr : "/etc/ssl/certs";
        const int rc = mosquitto_tls_set(mosq_, caFile, caPath, nullptr, nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw SettingsError("ca-file " + (caFile ? settings.caFile : std::string(caPath)) + ": " +
                                mosquitto_strerror(rc));
        mosquitto_tls_opts_set(mosq_, 1, nullptr, nullptr);  // verify the broker's certificate
    }
}

MqttClient::~MqttClient()
{
    mosquitto_destroy(mosq_);
}

std::string MqttClient::failure(int code) const
{
    if (code == MOSQ_ERR_ERRNO)
        return std::strerror(errno);
    if (code == MOSQ_ERR_TLS && !libraryError_.empty())
        return "TLS: " + libraryError_;
    if (code == MOSQ_ERR_CONN_LOST && !libraryError_.empty())
        return libraryError_;
    return mosquitto_strerror(code);
}

std::string MqttClient::connect()
{
    libraryError_.clear();
    const int rc = mosquitto_connect(mosq_, settings_.broker.host.c_str(), settings_.broker.port, KeepAliveSeconds);
    return rc == MOSQ_ERR_SUCCESS ? std::string() : failure(rc);
}

std::string MqttClient::loop(int timeoutMs)
{
    const int rc = mosquitto_loop(mosq_, timeoutMs, 1);
    return rc == MOSQ_ERR_SUCCESS ? std::string() : failure(rc);
}

int MqttClient::publish(const std::string& topic, const std::string& payload, int qos, bool retain)
{
    int mid = 0;
    const int rc = mosquitto_publish(mosq_, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                     qos, retain);
    return rc == MOSQ_ERR_SUCCESS ? mid : -1;
}

bool MqttClient::subscribe(const std::string& topic, int qos)
{
    return mosquitto_subscribe(mosq_, nullptr, topic.c_str(), qos) == MOSQ_ERR_SUCCESS;
}

void MqttClient::disconnect()
{
    mosquitto_disconnect(mosq_);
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
