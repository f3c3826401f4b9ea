#pragma once

#include "doorservice.h"

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace net {
class StopSignal;
}

// qm-tav-r8 web: the report port into the journal (unless another program
// owns the port and writes the journal: noListen), the site over HTTP or
// HTTPS, and one thread that follows the journal for the live streams and
// looks at the users file.
namespace web {

struct WebSettings {
    std::string listenAddress = "127.0.0.1";  // an IPv4 or IPv6 literal
    int listenPort = 8080;
    int reportPort = 50000;
    bool noListen = false;
    std::string journalPath;  // empty: the journal's default
    std::string usersPath;    // empty: the users file's default
    std::string sessionsPath; // empty: beside the users file (<users>.sessions)
    door::AllowList doors;
    std::string tlsCertificate;
    std::string tlsKey;
    std::vector<std::string> serverNames;
    bool allowPlainHttp = false;
    std::optional<int> retainDays;       // rows deleted once this old, checked daily; none: kept
    std::optional<int> auditRetainDays;  // the same for the actions (the audit trail)
};

// A setting that cannot be taken (exit 2): what and why.
class WebSettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The settings from the flags over the config file's (their names as keys:
// listen, port, journal, users, allow-door-open, tls-cert, tls-key,
// server-name, allow-plain-http, no-listen). Throws WebSettingsError.
using WebValues = std::vector<std::pair<std::string, std::string>>;
WebSettings makeWebSettings(const WebValues& flags, const WebValues& file);
// The config file's values; throws WebSettingsError.
WebValues readWebConfig(const std::string& path);

// The host names a request may carry (Host, and Origin with the scheme).
std::vector<std::string> allowedHosts(const WebSettings& settings, int port);

// Runs until stop; the exit status. Throws WebSettingsError for a setting
// found wrong only now (no users), and std::exception for what cannot start.
int runWeb(const WebSettings& settings, const net::StopSignal& stop, const std::function<void(const std::string&)>& log);

}  // namespace web
