#pragma once
#include <CLI/CLI.hpp>
#include <functional>
#include <stdexcept>
namespace cli {
// What runs once the command line is parsed: the chosen subcommand, returning the exit status.
using Run = std::function<int()>;

// Thrown by a Run for a value that the parser let through but that makes no
// sense (a port text that is no integer): main() says it in one line and
// exits with 2, as for any other usage error. what() is UTF-8.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Exit statuses: success (a stop by Ctrl+C, SIGTERM, --count or --seconds
// included), failure, bad usage.
inline constexpr int ExitSuccess = 0;
inline constexpr int ExitFailure = 1;
inline constexpr int ExitUsage = 2;
}
