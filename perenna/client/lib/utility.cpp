#include "perenna-client/utility.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>

#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "perenna-client/base/crypto_helpers.h"

namespace Utility {

namespace {
constexpr const char* kLog = "utility_debug";
} // namespace

std::string toNotifyUrl(const std::string& serverUrl)
{
    return serverUrl;
}

std::string getSystemName()
{
    struct utsname name {};
    if (::uname(&name) != 0) {
        PERENNA_LOG_ERROR(kLog, "failed to get system name(%d)\n", errno);
        return {};
    }
    return name.nodename;
}

std::string getHostName()
{
    constexpr const char* blanks = " \t\r\n";
    const std::string name = getSystemName();
    const size_t first = name.find_first_not_of(blanks);
    if (first == std::string::npos) {
        return {};
    }
    return name.substr(first, name.find_last_not_of(blanks) - first + 1);
}

int replaceFirst(const std::string& source, const std::string& pattern, const std::string& replacement,
                 std::string& out)
{
    out = source;
    const size_t at = source.find(pattern);
    if (at == std::string::npos) {
        PERENNA_LOG_DEBUG(kLog, "Failed to find pattern: %s\n", pattern.c_str());
        return -1;
    }
    out.replace(at, pattern.size(), replacement);
    return 0;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter)
{
    std::vector<std::string> pieces;
    if (delimiter.empty()) {
        if (!text.empty()) {
            pieces.push_back(text);
        }
        return pieces;
    }
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find(delimiter, start);
        const size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > start) {
            pieces.push_back(text.substr(start, stop - start));
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + delimiter.size();
    }
    return pieces;
}

int getPlatformType(const std::string& operatingSystem)
{
    if (operatingSystem.empty()) {
        return kPlatformNone;
    }
    std::string lower = operatingSystem;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto contains = [&lower](const char* word) { return lower.find(word) != std::string::npos; };
    if (contains("windows")) {
        return kPlatformWindows;
    }
    for (const char* name : {"linux", "ubuntu", "asianux", "centos", "debian", "oracle", "redhat", "suse"}) {
        if (contains(name)) {
            return kPlatformLinux;
        }
    }
    if (contains("macos") || contains("mac os x")) {
        return kPlatformMac;
    }
    PERENNA_LOG_ERROR(kLog, "Not found PlatformType: %s", operatingSystem.c_str());
    return kPlatformNone;
}

std::string getPublicKeyPin(const std::string& publicKeyPem)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(publicKeyPem.data(), static_cast<int>(publicKeyPem.size())), &BIO_free);
    if (!bio) {
        return {};
    }
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) {
        return {};
    }
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key.get(), &der);
    if (length <= 0) {
        return {};
    }
    const std::unique_ptr<unsigned char, void (*)(unsigned char*)> owned(der,
                                                                         [](unsigned char* p) { OPENSSL_free(p); });
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(der, static_cast<size_t>(length), digest);
    return base64EncodeString(digest, sizeof digest);
}

std::string getRootPath()
{
    return "/";
}

void sleepMilliseconds(int count)
{
    if (orvik::isSleepHooked()) {
        orvik::msleep(count);
        return;
    }
    // A signal ends one sleep early; the rest is slept again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(count);
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        orvik::msleep(static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
    }
}

} // namespace Utility
