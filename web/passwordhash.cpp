/*
 * Turns passwords into scrypt texts that describe themselves, and checks passwords against such
 * texts. hashPassword draws a salt, derives a key and has storedText write both with the
 * parameters. verifyPassword goes the other way: parseStoredHash checks and decodes the text, then
 * derive runs again with the salt, the parameters and the key length found there. OpenSSL is
 * therefore not asked to verify with parameters that the parser refused.
 */
#include "passwordhash.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <charconv>
#include <memory>
#include <vector>

namespace web {

namespace {

constexpr std::string_view Scheme = "scrypt";
// SaltBytes and KeyBytes are what new hashes get; the limits below them apply to texts being read.
// hashPassword does not check its parameters against those limits, so defaults raised past them
// would give hashes that parseStoredHash refuses.
constexpr std::size_t SaltBytes = 16;
constexpr std::size_t KeyBytes = 32;
constexpr std::size_t MinBytes = 16;
constexpr std::size_t MaxBytes = 64;
constexpr std::uint64_t MaxN = std::uint64_t{1} << 20;
constexpr std::uint32_t MaxR = 64;
constexpr std::uint32_t MaxP = 16;
constexpr std::uint64_t MaxMemory = std::uint64_t{256} << 20;

struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
    void operator()(EVP_KDF_CTX* context) const { EVP_KDF_CTX_free(context); }
};

// scrypt(password, salt) into key (its size says how many bytes); false
// where OpenSSL fails.
bool derive(std::string_view password, std::string_view salt, const ScryptParams& params, std::string& key)
{
    const std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "SCRYPT", nullptr));
    if (!kdf)
        return false;
    const std::unique_ptr<EVP_KDF_CTX, KdfFree> context(EVP_KDF_CTX_new(kdf.get()));
    if (!context)
        return false;
    // OpenSSL takes the bytes as non-const but only reads them; an empty
    // text still needs a valid pointer.
    static char none = 0;
    auto bytes = [](std::string_view text) { return text.empty() ? &none : const_cast<char*>(text.data()); };
    // OSSL_PARAM keeps pointers, not values, and takes them as non-const, so the parameters are
    // copied to locals that live until the derivation is done.
    std::uint64_t n = params.n;
    std::uint32_t r = params.r;
    std::uint32_t p = params.p;
    const OSSL_PARAM list[] = {
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, bytes(password), password.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, bytes(salt), salt.size()),
        OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
        OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(context.get(), reinterpret_cast<unsigned char*>(key.data()), key.size(), list) == 1;
}

std::string toHex(std::string_view bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

// The text a hash is kept as.
std::string storedText(const ScryptParams& params, std::string_view salt, std::string_view key)
{
    return std::string(Scheme) + "$" + std::to_string(params.n) + "$" + std::to_string(params.r) + "$"
           + std::to_string(params.p) + "$" + toHex(salt) + "$" + toHex(key);
}

// Lower-case hex only, as toHex writes it.
std::optional<std::string> fromHex(std::string_view hex)
{
    auto value = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
    if (hex.size() % 2 != 0)
        return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For "4b", high is 4 and low is 11, which gives 4 * 16 + 11 = 75, the byte 'K'.
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// A decimal number as written: digits only, no leading zero.
template <typename Number>
std::optional<Number> decimal(std::string_view text)
{
    Number value = 0;
    const char* end = text.data() + text.size();
    const auto [rest, error] = std::from_chars(text.data(), end, value);
    // from_chars stops at the first character that is no digit, so "12x" fails on rest, and a
    // number too large for Number fails on error. It would accept "012", which the leading-zero
    // test refuses.
    if (text.empty() || (text[0] == '0' && text.size() > 1) || error != std::errc() || rest != end)
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(separator, start);
        // At the last part end is npos, and end - start is still large enough for substr to cut it
        // at the text's end. Empty parts are kept: "a$$b" gives three.
        parts.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

std::optional<StoredHash> refuse(std::string* problem, const char* what)
{
    if (problem)
        *problem = what;
    return std::nullopt;
}

}  // namespace

ScryptParams defaultParams()
{
    return {std::uint64_t{1} << 14, 12, 1};
}

std::string hashPassword(std::string_view password, const ScryptParams& params)
{
    std::string salt(SaltBytes, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1)
        throw PasswordHashError("no random bytes for a salt");
    std::string key(KeyBytes, '\0');
    if (!derive(password, salt, params, key))
        throw PasswordHashError("scrypt failed (N " + std::to_string(params.n) + ", r " + std::to_string(params.r)
                                + ", p " + std::to_string(params.p) + ")");
    return storedText(params, salt, key);
}

std::optional<StoredHash> parseStoredHash(std::string_view stored, std::string* problem)
{
    const std::vector<std::string_view> parts = split(stored, '$');
    if (parts.size() != 6 || parts[0] != Scheme)
        return refuse(problem, "not scrypt$N$r$p$SALT$KEY");
    StoredHash hash;
    const auto n = decimal<std::uint64_t>(parts[1]);
    const auto r = decimal<std::uint32_t>(parts[2]);
    const auto p = decimal<std::uint32_t>(parts[3]);
    // A power of two shares no bit with the number below it: 16384 & 16383 is 0, while 12 & 11 is
    // 8.
    if (!n || *n < 2 || *n > MaxN || (*n & (*n - 1)) != 0)
        return refuse(problem, "N is not a power of two from 2 to 2^20");
    if (!r || *r < 1 || *r > MaxR)
        return refuse(problem, "r is not from 1 to 64");
    if (!p || *p < 1 || *p > MaxP)
        return refuse(problem, "p is not from 1 to 16");
    // The range checks above keep the product well inside 64 bits: at most 2^7 * 2^20 * 2^6 =
    // 2^33. N = 2^20 with r = 2 gives exactly 256 MiB and passes; r = 3 does not.
    if (128 * *n * *r > MaxMemory)
        return refuse(problem, "N and r ask for more than 256 MiB");
    hash.params = {*n, *r, *p};
    const auto salt = fromHex(parts[4]);
    const auto key = fromHex(parts[5]);
    if (!salt || salt->size() < MinBytes || salt->size() > MaxBytes)
        return refuse(problem, "the salt is not 16 to 64 bytes in lower-case hex");
    if (!key || key->size() < MinBytes || key->size() > MaxBytes)
        return refuse(problem, "the key is not 16 to 64 bytes in lower-case hex");
    hash.salt = *salt;
    hash.key = *key;
    return hash;
}

bool verifyPassword(std::string_view password, std::string_view stored)
{
    const std::optional<StoredHash> hash = parseStoredHash(stored);
    if (!hash)
        return false;
    // Deriving as many bytes as the stored key has keeps both buffers equal in length, which the
    // comparison below needs, as it takes one length for both.
    std::string key(hash->key.size(), '\0');
    if (!derive(password, hash->salt, hash->params, key))
        return false;
    return CRYPTO_memcmp(key.data(), hash->key.data(), key.size()) == 0;
}

bool verifyUnknownUser(std::string_view password)
{
    // A hash of the default parameters whose key no password gives (a fixed
    // text, not a derived key): verified in full all the same.
    static const std::string dummy =
        storedText(defaultParams(), std::string(SaltBytes, 'S'), std::string(KeyBytes, 'K'));
    // The result is dropped: the call is made for the time its derivation takes. The dummy has to
    // stay a text that parseStoredHash accepts, or verifyPassword would return before deriving.
    verifyPassword(password, dummy);
    return false;
}

std::optional<std::string> passwordProblem(std::string_view password)
{
    std::size_t characters = 0;
    for (unsigned char c : password) {
        // As unsigned char, the bytes of multi-byte characters are 0x80 or more and pass this
        // test; as signed values they would be negative and count as below 0x20.
        if (c < 0x20 || c == 0x7f)
            return "a password holds no control characters (a tab, a line end)";
        // In "é", the bytes c3 a9, c3 & c0 is c0 and counts, a9 & c0 is 80 and does not: one
        // character.
        if ((c & 0xc0) != 0x80)
            ++characters;  // not a UTF-8 continuation byte
    }
    if (password.size() > MaxPasswordBytes)
        return "a password of more than " + std::to_string(MaxPasswordBytes) + " bytes is too long";
    if (characters < MinPasswordCharacters)
        return "a password needs at least " + std::to_string(MinPasswordCharacters) + " characters (this one has "
               + std::to_string(characters) + ")";
    return std::nullopt;
}

}  // namespace web
