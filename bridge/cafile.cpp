/*
 * Turns a certificate authority file into either a plain return or one SettingsError naming the
 * file. The file is first read whole into memory under a size cap; its PEM blocks are then parsed
 * from that copy and the certificates among them counted. The parsed certificates are dropped
 * again, as only their presence matters here.
 */
#include "cafile.h"

#include "settings.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace bridge {

namespace {

// More than any bundle of authorities holds: a device or a wrong file.
constexpr std::size_t MaxBytes = 8 * 1024 * 1024;

[[noreturn]] void refuse(const std::string& path, const std::string& why)
{
    throw SettingsError("ca-file " + path + ": " + why);
}

// The file's bytes, read as the TLS library will read them (a folder
// fails here on Linux, where it opens).
std::string readWhole(const std::string& path)
{
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file)
        refuse(path, std::strerror(errno));
    std::string bytes;
    char chunk[16384];
    std::size_t n = 0;
    // The size is tested before each append: exactly 8388608 bytes still pass, and a larger file
    // or an endless device stops within one chunk past the cap.
    while ((n = std::fread(chunk, 1, sizeof chunk, file.get())) > 0 && bytes.size() <= MaxBytes)
        bytes.append(chunk, n);
    if (std::ferror(file.get()))
        refuse(path, std::strerror(errno));
    if (bytes.size() > MaxBytes)
        refuse(path, "larger than " + std::to_string(MaxBytes / 1024 / 1024) + " MB: not a file of certificates");
    return bytes;
}

std::string openSslReason()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : "not readable as PEM";
}

}  // namespace

void checkCaFile(const std::string& path)
{
    const std::string bytes = readWhole(path);
    // openSslReason() takes the oldest queued error, so one left by an earlier call would be
    // reported as this file's.
    ERR_clear_error();
    const std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  &BIO_free);
    STACK_OF(X509_INFO)* infos = bio ? PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!infos)
        refuse(path, "the certificates cannot be read: " + openSslReason());
    int certificates = 0;
    // Keys and revocation lists are entries too, with a null x509, so the number of entries is not
    // enough.
    for (int i = 0; i < sk_X509_INFO_num(infos); ++i)
        certificates += sk_X509_INFO_value(infos, i)->x509 != nullptr;
    // Nothing owns infos, so it is freed before refuse() can throw.
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
    if (certificates == 0)
        refuse(path, "no certificate in it (a PEM file of \"BEGIN CERTIFICATE\" blocks is needed)");
}

}  // namespace bridge
