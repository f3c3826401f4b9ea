#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Passwords kept as salted scrypt hashes (OpenSSL's EVP_KDF "SCRYPT"), in
// one text that carries its own parameters:
//
//     scrypt$N$r$p$SALT$KEY        e.g. scrypt$16384$12$1$<32 hex digits>$<64 hex digits>
//
// N, r and p in decimal, the salt and the derived key in lower-case hex. A
// hash made with other parameters (older defaults) still verifies with its
// own. Every new hash has a new random salt, so the text changes with every
// password set, the same password again included.
namespace web {

struct ScryptParams {
    std::uint64_t n = 0;  // CPU and memory cost: a power of two
    std::uint32_t r = 0;  // block size
    std::uint32_t p = 0;  // parallelism (run one after the other here)
    bool operator==(const ScryptParams&) const = default;
};

// What new hashes are made with: N = 2^14, r = 12, p = 1, which takes
// 128 * N * r = 24 MiB and, measured on this project's build machine while
// it was otherwise idle, about 60 ms a hash in a process that has hashed
// before (a server) and 100-135 ms for the first in a fresh one (the command
// line, which first maps the memory); two builds running beside it doubled
// that. 32 MiB (r = 16 or N = 2^15) took 180-220 ms, above the 50-100 ms
// wanted for a login.
ScryptParams defaultParams();

// A hash failed inside OpenSSL (no memory, no random bytes).
class PasswordHashError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A new hash of password, with a random 16-byte salt (RAND_bytes).
// Throws PasswordHashError.
std::string hashPassword(std::string_view password, const ScryptParams& params = defaultParams());

// Whether password is the one stored; false for a stored text that is no
// hash (see parseStoredHash). The keys are compared in constant time.
bool verifyPassword(std::string_view password, std::string_view stored);

// Takes as long as verifyPassword against a hash of the default parameters,
// and is false: for a login with an unknown name, so that the answer's time
// does not tell which names exist.
bool verifyUnknownUser(std::string_view password);

// The parameters of a stored hash, or what is wrong with it: the form above,
// N a power of two from 2 to 2^20, r from 1 to 64, p from 1 to 16, at most
// 256 MiB (128 * N * r), a salt and a key of 16 to 64 bytes. Never throws.
struct StoredHash {
    ScryptParams params;
    std::string salt;  // bytes
    std::string key;   // bytes
};
std::optional<StoredHash> parseStoredHash(std::string_view stored, std::string* problem = nullptr);

// What a new password must be: at least 10 characters (UTF-8 characters,
// counted as such), at most 1024 bytes, no control characters (a line
// end, a NUL). An empty optional where it is fine, else what is wrong.
inline constexpr std::size_t MinPasswordCharacters = 10;
inline constexpr std::size_t MaxPasswordBytes = 1024;
std::optional<std::string> passwordProblem(std::string_view password);

}  // namespace web
