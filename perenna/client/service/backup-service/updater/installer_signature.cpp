#include "updater/installer_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent-backup-utils/utils/config.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/utility.h"
#include "platform/paths.h"

namespace InstallerSignature {

namespace {

constexpr const char* kComponent = "default_component";

// Exactly `size` bytes decoded from standard base64 (padding optional), else false.
bool decodeExactly(const std::string& text, size_t size, std::vector<unsigned char>& bytes)
{
    bytes.assign(size, 0);
    size_t decoded = 0;
    return sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &decoded, nullptr,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           decoded == size;
}

bool sodiumReady()
{
    if (sodium_init() < 0) {
        PERENNA_LOG_ERROR(kComponent, "Signature library cannot start");
        return false;
    }
    return true;
}

bool isTrustedSettingsFile(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        PERENNA_LOG_ERROR(kComponent, "No installer signing key: %s cannot be read, errno: %d", path.c_str(), errno);
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Installer signing key ignored: %s is not a root-owned file closed to writers",
                          path.c_str());
        return false;
    }
    return true;
}

// A read-only map of a whole file, for verifying it without copying it into memory.
class MappedFile {
public:
    explicit MappedFile(const std::string& path)
    {
        _fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat status {};
        if (_fd < 0 || ::fstat(_fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            return;
        }
        _size = static_cast<size_t>(status.st_size);
        if (_size == 0) {
            _ok = true;
            return;
        }
        void* data = ::mmap(nullptr, _size, PROT_READ, MAP_PRIVATE, _fd, 0);
        if (data != MAP_FAILED) {
            _data = static_cast<const unsigned char*>(data);
            _ok = true;
        }
    }
    ~MappedFile()
    {
        if (_data != nullptr) {
            ::munmap(const_cast<unsigned char*>(_data), _size);
        }
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    bool ok() const { return _ok; }
    const unsigned char* data() const { return _data; }
    size_t size() const { return _size; }

private:
    int _fd = -1;
    const unsigned char* _data = nullptr;
    size_t _size = 0;
    bool _ok = false;
};

} // namespace

std::string trustedSigningKey()
{
    const std::string path = Paths::instance().getDataDir() + Utility::getRootPath() + "config.txt";
    if (!isTrustedSettingsFile(path)) {
        return "";
    }
    agentbackuputils::Config config(path);
    const std::string key = config[kSigningKeySetting];
    if (key.empty()) {
        PERENNA_LOG_ERROR(kComponent, "No installer signing key is set in %s", path.c_str());
    }
    return key;
}

bool verifyText(const std::string& text, const std::string& signatureBase64, const std::string& keyBase64)
{
    if (!sodiumReady()) {
        return false;
    }
    std::vector<unsigned char> key;
    if (!decodeExactly(keyBase64, crypto_sign_PUBLICKEYBYTES, key)) {
        PERENNA_LOG_ERROR(kComponent, "Installer signing key is not a base64 Ed25519 public key");
        return false;
    }
    std::vector<unsigned char> signature;
    if (!decodeExactly(signatureBase64, crypto_sign_BYTES, signature)) {
        PERENNA_LOG_ERROR(kComponent, "Installer signature is missing or not a base64 Ed25519 signature");
        return false;
    }
    return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       text.size(), key.data()) == 0;
}

std::string sha256FileHex(const std::string& path)
{
    const MappedFile file(path);
    if (!sodiumReady() || !file.ok()) {
        PERENNA_LOG_ERROR(kComponent, "Installer cannot be read for its hash, path: %s", path.c_str());
        return "";
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, file.data(), file.size());
    std::string hex(sizeof digest * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
    hex.resize(sizeof digest * 2);
    return hex;
}

} // namespace InstallerSignature
