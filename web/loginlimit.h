#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

// Failed logins, limited per user name and client address, and per client
// address: after 5 failures in 5 minutes for a pair, or 20 for an address,
// logins there are refused for 30 s, twice as long with each further failure.
// A pair or an address that is not limited logs in as usual: a guesser
// elsewhere cannot lock a user out.
namespace web {

class LoginLimit {
public:
    static constexpr int PairFailures = 5;
    static constexpr int AddressFailures = 20;
    static constexpr std::int64_t WindowMs = 5 * 60 * 1000;
    static constexpr std::int64_t FirstBlockMs = 30 * 1000;

    // How long logins of name from address are refused from now (0: not).
    std::int64_t blockedMs(const std::string& name, const std::string& address, std::int64_t nowMs);

    // A failure: true when it begins a refusal (one audit row a refusal).
    bool failed(const std::string& name, const std::string& address, std::int64_t nowMs);
    // A login: the pair's failures are forgotten.
    void succeeded(const std::string& name, const std::string& address);

private:
    struct Count {
        int failures = 0;
        std::int64_t firstMs = 0;      // of the window
        std::int64_t blockedUntil = 0;
        std::int64_t blockMs = 0;      // the last refusal's length
    };
    static bool add(Count& count, int limit, std::int64_t nowMs);
    void prune(std::int64_t nowMs);

    std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, Count> pairs_;
    std::map<std::string, Count> addresses_;
    std::int64_t prunedMs_ = 0;
};

}  // namespace web
