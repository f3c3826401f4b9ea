#include "settings.h"

#include "socket.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <set>

namespace bridge {

namespace {

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// A whole decimal number in [low, high], or nothing.
std::optional<int> parseNumber(const std::string& text, int low, int high)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

std::string BrokerAddress::text() const
{
    return std::string(tls ? "mqtts://" : "mqtt://") + host + ":" + std::to_string(port);
}

BrokerAddress parseBrokerAddress(const std::string& url)
{
    BrokerAddress broker;
    std::string rest;
    if (url.starts_with("mqtt://")) {
        rest = url.substr(7);
    } else if (url.starts_with("mqtts://")) {
        broker.tls = true;
        rest = url.substr(8);
    } else {
        throw SettingsError("broker '" + url + "': give it as mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    broker.port = broker.tls ? 8883 : 1883;
    const auto colon = rest.rfind(':');
    if (colon != std::string::npos && rest.find(']') == std::string::npos) {
        const auto port = parseNumber(rest.substr(colon + 1), 1, 65535);
        if (!port)
            throw SettingsError("broker '" + url + "': the port is not a number from 1 to 65535");
        broker.port = *port;
        rest.resize(colon);
    }
    if (rest.empty() || rest.find_first_of("/@?# ") != std::string::npos)
        throw SettingsError("broker '" + url + "': no host name or address");
    broker.host = rest;
    return broker;
}

door::Target parseDoorTarget(const std::string& text)
{
    const auto target = door::parseTarget(text);
    if (!target)
        throw SettingsError("allow-door-open '" + text + "': give a controller as ADDR:PORT, a dotted IPv4 address and a port from 1 to 65535");
    return *target;
}

std::string defaultTopic()
{
    return "qm-tav-r8/" + net::hostName();
}

const std::vector<std::string>& configKeys()
{
    static const std::vector<std::string> keys = {
        "broker", "client-id", "username", "password-file", "ca-file", "topic",
        "port", "journal", "allow-door-open", "agent",
    };
    return keys;
}

ConfigLines readConfigFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw SettingsFileError("config file " + path + ": cannot be read");
    ConfigLines lines;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string text = trim(line);
        if (text.empty() || text[0] == '#')
            continue;
        const auto equals = text.find('=');
        const std::string where = path + ":" + std::to_string(number);
        if (equals == std::string::npos)
            throw SettingsError(where + ": not a 'key = value' line");
        const std::string key = trim(text.substr(0, equals));
        std::string value = trim(text.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        if (key == "password")
            throw SettingsError(where + ": no password in the config file; name a password-file");
        const auto& keys = configKeys();
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            throw SettingsError(where + ": unknown setting '" + key + "'");
        lines.emplace_back(key, value);
    }
    return lines;
}

std::string readPasswordFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!in || !std::getline(in, line))
        throw SettingsFileError("password file " + path + ": cannot be read, or is empty");
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

bool parseSwitch(const std::string& key, const std::string& value)
{
    if (value == "true" || value == "yes" || value == "on" || value == "1")
        return true;
    if (value == "false" || value == "no" || value == "off" || value == "0")
        return false;
    throw SettingsError(key + " '" + value + "': give true or false");
}

Settings makeSettings(const Values& flags, const ConfigLines& config)
{
    std::set<std::string> given;
    for (const auto& [key, value] : flags)
        given.insert(key);
    Values values;
    for (const auto& line : config)
        if (!given.contains(line.first))
            values.push_back(line);
    values.insert(values.end(), flags.begin(), flags.end());

    Settings settings;
    bool haveBroker = false;
    std::string passwordFile;
    for (const auto& [key, value] : values) {
        if (key == "broker") {
            settings.broker = parseBrokerAddress(value);
            haveBroker = true;
        } else if (key == "client-id") {
            settings.clientId = value;
        } else if (key == "username") {
            settings.username = value;
        } else if (key == "password-file") {
            passwordFile = value;
        } else if (key == "ca-file") {
            settings.caFile = value;
        } else if (key == "topic") {
            settings.topic = value;
        } else if (key == "port") {
            const auto port = parseNumber(value, 1, 65535);
            if (!port)
                throw SettingsError("port '" + value + "': give a UDP port from 1 to 65535");
            settings.reportPort = *port;
        } else if (key == "journal") {
            settings.journalPath = value;
        } else if (key == "allow-door-open") {
            settings.doorTargets.add(parseDoorTarget(value));
        } else if (key == "agent") {
            settings.agent = parseSwitch(key, value);
        } else {
            throw SettingsError("unknown setting '" + key + "'");
        }
    }
    if (!haveBroker)
        throw SettingsError("no broker: give --broker mqtt://HOST[:PORT] (or broker = ... in the config file)");
    if (settings.topic.empty())
        settings.topic = defaultTopic();
    if (settings.topic.find_first_of("+#") != std::string::npos || settings.topic.back() == '/')
        throw SettingsError("topic '" + settings.topic + "': a prefix without '+', '#' or a trailing '/'");
    if (settings.clientId.empty())
        settings.clientId = "qm-tav-r8-bridge-" + net::hostName();
    if (!passwordFile.empty()) {
        if (settings.username.empty())
            throw SettingsError("password-file given without a username");
        settings.password = readPasswordFile(passwordFile);
    }
    if (!settings.caFile.empty() && !settings.broker.tls)
        throw SettingsError("ca-file given for a broker without TLS: use mqtts://");
#ifdef _WIN32
    // The TLS library of the Windows build does not read Windows' own
    // certificate store.
    if (settings.broker.tls && settings.caFile.empty())
        throw SettingsError("mqtts:// needs ca-file on Windows: the certificate authority (PEM) that signed the "
                            "broker's certificate");
#endif
    return settings;
}

}  // namespace bridge
