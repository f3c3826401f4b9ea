/*
 * Turns the flags and the config file's values into one checked Settings. makeSettings() goes
 * through the merged pairs, parses each by its key, then fills in defaults and checks the rules
 * that join several settings, which must wait until every pair has been seen. Problems found here
 * are thrown as SettingsError, and errors of the port and door parsers are turned into it, so that
 * a caller needs one catch. The password file is read, and the CA file checked, near the end,
 * after the cheaper checks.
 */
#include "settings.h"

#include "cafile.h"

#include "socket.h"

#include <charconv>
#include <optional>

namespace bridge {

namespace {

// A whole decimal number in [low, high], or nothing.
std::optional<int> parseNumber(const std::string& text, int low, int high)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "80x" leaves ptr short of end;
    // a number too large for int is reported in ec.
    if (text.empty() || ec != std::errc() || ptr != end || value < low || value > high)
        return std::nullopt;
    return value;
}

}  // namespace

std::string BrokerAddress::text() const
{
    // The port is written even when it is the default: a host given without one comes back with
    // 1883 or 8883 after it.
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
    // One slash at the end is forgiven; a path after the host is refused below.
    if (!rest.empty() && rest.back() == '/')
        rest.pop_back();
    // Stands unless the address names a port of its own.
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

std::string defaultTopic()
{
    return "qm-tav-r8/" + net::hostName();
}

const std::vector<std::string>& configKeys()
{
    // Each name here needs its branch in makeSettings(), or a config file line that passes
    // readConfigFile() ends there as an unknown setting.
    static const std::vector<std::string> keys = {
        "broker", "client-id", "username", "password-file", "ca-file", "topic",
        "port", "journal", "allow-door-open", "agent", "publish", "retain-days", "audit-retain-days",
    };
    return keys;
}

config::Values readConfigFile(const std::string& path)
{
    return config::readFile(path, configKeys(), {{"password", "no password in the config file; name a password-file"}});
}

Settings makeSettings(const Values& flags, const Values& file)
{
    Settings settings;
    bool haveBroker = false;
    std::string passwordFile;
    for (const auto& [key, value] : config::merge(flags, file)) {
        // This lets an empty field after the loop mean that the setting was not given.
        if (value.empty())
            throw SettingsError(key + ": an empty value; leave it out for the default");
        if (key == "broker") {
            settings.broker = parseBrokerAddress(value);
            haveBroker = true;
        } else if (key == "client-id") {
            settings.clientId = value;
        } else if (key == "username") {
            settings.username = value;
        } else if (key == "password-file") {
            // Only noted: the username it depends on may come later in the loop.
            passwordFile = value;
        } else if (key == "ca-file") {
            settings.caFile = value;
        } else if (key == "topic") {
            settings.topic = value;
        } else if (key == "port") {
            try {
                settings.reportPort = door::parsePort(value);  // as listen --port takes it
            } catch (const door::PortError& e) {
                throw SettingsError(std::string("port: ") + e.what());
            }
        } else if (key == "journal") {
            settings.journalPath = value;
        } else if (key == "allow-door-open") {
            try {
                // Adds to the list, so the key may come several times; for the other keys a later
                // value replaces an earlier one.
                settings.doorTargets.add(door::parseAllowedTarget(value));
            } catch (const door::AllowError& e) {
                throw SettingsError(std::string("allow-door-open ") + e.what());
            }
        } else if (key == "publish") {
            if (value != "own" && value != "all")
                throw SettingsError("publish '" + value + "': give own (the rows this bridge receives, the default) or "
                                    "all (every row of the journal, another program's too)");
            settings.publishAll = value == "all";
        } else if (key == "agent") {
            settings.agent = config::parseSwitch(key, value);
        } else if (key == "retain-days") {
            settings.retainDays = config::parseDays(key, value);
        } else if (key == "audit-retain-days") {
            settings.auditRetainDays = config::parseDays(key, value);
        } else {
            throw SettingsError("unknown setting '" + key + "'");
        }
    }
    if (!haveBroker)
        throw SettingsError("no broker: give --broker mqtt://HOST[:PORT] (or broker = ... in the config file)");
    // Before the check below, which then covers the host name in the default too and can call
    // back() on a text that is not empty.
    if (settings.topic.empty())
        settings.topic = defaultTopic();
    // '+' and '#' are MQTT's wildcards, which a topic to publish to may not hold.
    if (settings.topic.find_first_of("+#") != std::string::npos || settings.topic.back() == '/')
        throw SettingsError("topic '" + settings.topic + "': a prefix without '+', '#' or a trailing '/'");
    if (settings.clientId.empty())
        settings.clientId = "qm-tav-r8-bridge-" + net::hostName();
    if (!passwordFile.empty()) {
        // MQTT 3.1.1 allows no password without a user name.
        if (settings.username.empty())
            throw SettingsError("password-file given without a username");
        settings.password = config::readFirstLine(passwordFile, "password file");
    }
    if (!settings.caFile.empty() && !settings.broker.tls)
        throw SettingsError("ca-file given for a broker without TLS: use mqtts://");
    if (!settings.caFile.empty())
        checkCaFile(settings.caFile);  // here, before anything starts, not at the first connect
#ifdef QMTAV_TLS_NEEDS_CA_FILE
    // This build's TLS library reads no certificate store of the system's.
    if (settings.broker.tls && settings.caFile.empty())
        throw SettingsError("mqtts:// needs ca-file on Windows: the certificate authority (PEM) that signed the "
                            "broker's certificate");
#endif
    return settings;
}

}  // namespace bridge
