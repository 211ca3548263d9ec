#include <agent-backup-utils/crypto-util.h>

#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace agentbackuputils::Crypto {

namespace {

constexpr size_t kReadSize = 4096;

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

std::string toHex(const unsigned char* bytes, size_t length)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex(length * 2, '\0');
    for (size_t i = 0; i < length; ++i) {
        hex[2 * i] = kDigits[bytes[i] >> 4];
        hex[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return hex;
}

DigestContext newMd5()
{
    DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (context && EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
        context.reset();
    }
    return context;
}

std::string finishHex(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context, digest, &length) != 1) {
        return {};
    }
    return toHex(digest, length);
}

std::string digestOf(const EVP_MD* type, const void* data, size_t size, bool hex)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, type, nullptr) != 1) {
        return {};
    }
    return hex ? toHex(digest, length) : std::string(reinterpret_cast<char*>(digest), length);
}

// Reads into `buffer` at `offset` (or the current position when negative), retrying interrupted calls.
ssize_t readSome(int fd, unsigned char* buffer, size_t size, off_t offset)
{
    ssize_t n;
    do {
        n = offset < 0 ? ::read(fd, buffer, size) : ::pread(fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

std::string HashMD5(const void* s, size_t size, bool hex_type)
{
    return digestOf(EVP_md5(), s, size, hex_type);
}

std::string HashMD5(const std::string& s)
{
    return HashMD5(s.data(), s.size(), true);
}

std::string SHA256(const std::string& s)
{
    return digestOf(EVP_sha256(), s.data(), s.size(), true);
}

std::string HashFileMD5(const std::string& file_path)
{
    const UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    DigestContext context = newMd5();
    if (file.get() < 0 || !context) {
        return {};
    }
    unsigned char buffer[kReadSize];
    for (;;) {
        const ssize_t n = readSome(file.get(), buffer, sizeof(buffer), -1);
        if (n < 0) {
            return {};
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n));
    }
    return finishHex(context.get());
}

std::string HashFileMD5WithIntervals(const std::string& file_path,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& interval_list)
{
    const UniqueFd file(::open(file_path.c_str(), O_RDONLY | O_CLOEXEC));
    DigestContext context = newMd5();
    if (file.get() < 0 || !context) {
        return {};
    }
    unsigned char buffer[kReadSize];
    for (const auto& [offset, length] : interval_list) {
        for (uint64_t done = 0; done < length;) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), length - done));
            const ssize_t n = readSome(file.get(), buffer, want, static_cast<off_t>(offset + done));
            if (n <= 0) {
                return {};
            }
            EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(n));
            done += static_cast<uint64_t>(n);
        }
    }
    return finishHex(context.get());
}

} // namespace agentbackuputils::Crypto
