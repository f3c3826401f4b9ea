#pragma once

#include "doorservice.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace bridge {

// A setting that cannot be taken: a bad broker address, a door target that is
// no ADDR:PORT, a config file line that names no setting, an unreadable file.
// what() says which and why, in one line.
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A config or password file that cannot be read.
class SettingsFileError : public SettingsError {
public:
    using SettingsError::SettingsError;
};

// Where the broker is: mqtt://HOST[:PORT] (1883) or mqtts://HOST[:PORT] (8883).
struct BrokerAddress {
    bool tls = false;
    std::string host;
    int port = 0;
    std::string text() const;  // as given back: mqtts://host:port
};
BrokerAddress parseBrokerAddress(const std::string& url);

// A controller the door-open command may reach: ADDR:PORT, a dotted IPv4
// address and a port 1-65535.
door::Target parseDoorTarget(const std::string& text);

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
};

// qm-tav-r8/<host name>.
std::string defaultTopic();

// The lines "key = value" of a config file, in file order; blank lines and
// lines starting with '#' are skipped, blanks around key and value are
// dropped, and a value in double quotes loses them. Keys are the flags' names
// without the dashes; a key that names no setting is an error naming the
// file and line. Throws SettingsError.
using ConfigLines = std::vector<std::pair<std::string, std::string>>;
ConfigLines readConfigFile(const std::string& path);
// The names a config file may use.
const std::vector<std::string>& configKeys();

// The first line of a password file, without its line end. Throws
// SettingsError for a file that cannot be read.
std::string readPasswordFile(const std::string& path);

// "true"/"yes"/"on"/"1" and "false"/"no"/"off"/"0". Throws SettingsError.
bool parseSwitch(const std::string& key, const std::string& value);

// The settings from what the command line gave (key: the flag's name without
// dashes; only the flags given) over what the config file gives: a flag
// replaces the file's value, all of its values for allow-door-open. Checks
// every value, requires the broker and reads the password file. Throws
// SettingsError.
using Values = std::vector<std::pair<std::string, std::string>>;
Settings makeSettings(const Values& flags, const ConfigLines& config);

}  // namespace bridge
