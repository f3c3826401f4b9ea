#pragma once

#include "doorservice.h"
#include "keyvalue.h"

#include <optional>
#include <string>
#include <vector>

namespace bridge {

// A setting that cannot be taken: a bad broker address, a door target that is
// no ADDR:PORT, a config file line that names no setting; SettingsFileError
// for a config or password file that cannot be read. what() says which and
// why, in one line.
using config::SettingsError;
using config::SettingsFileError;

// Where the broker is: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string text() const;  // as given back: mqtts://host:port
};
BrokerAddress parseBrokerAddress(const std::string& url);

// Everything the bridge is told, from flags or the config file.
struct Settings {
    BrokerAddress broker;
    std::string clientId;      // empty: qm-tav-r8-bridge-<host name>
    std::string username;      // empty: none
    std::string password;      // read from the password file, never given directly
    std::string caFile;        // empty with mqtts: the system's certificates (required on Windows)
    std::string topic;         // prefix; empty: defaultTopic()
    int reportPort = 50000;
    std::string journalPath;   // empty: the journal's default path
    door::AllowList doorTargets;  // empty: no door-open command
    bool agent = false;
    bool publishAll = false;   // every row of the journal, not only the bridge's own ("publish = all")
    std::optional<int> retainDays;       // rows deleted once this old, checked daily; none: kept
    std::optional<int> auditRetainDays;  // the same for the actions (the audit trail)
};

// qm-tav-r8/<host name>.
std::string defaultTopic();

// The config file's settings, as config::readFile reads them, with the
// flags' names as keys; a password is refused (name a password-file).
// Throws SettingsError.
config::Values readConfigFile(const std::string& path);
// The names a config file may use.
const std::vector<std::string>& configKeys();

// The settings from what the command line gave (key: the flag's name without
// dashes; only the flags given) over what the config file gives: a flag
// replaces the file's value, all of its values for allow-door-open. Checks
// every value, requires the broker and reads the password file. Throws
// SettingsError.
using config::Values;
Settings makeSettings(const Values& flags, const Values& file);

}  // namespace bridge
