/*
 * Writes and reads the file that holds one private key encrypted under a caller's key.
 * encryptPrivateKeyToFile stores header, IV and ciphertext in that order and returns a tag derived
 * from the IV. decryptPrivateKeyFromFile needs that tag back and goes from the checksum to the tag
 * and then to the decryption. The tag ties a caller to one version of the file, as a new write
 * brings a new IV and so another tag.
 */
#include "repository/enc_private_key.h"

#include <fcntl.h>

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/file_util.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupEngine {

// Sixteen characters and the closing zero, which is not hashed. A changed value would make the
// tags handed out earlier match no file.
const char IV_HASH_SALT[17] = "k7Qm2xVb9RtL4nWc";

namespace {

constexpr size_t PayloadSize = AES_IV_SIZE + ECC_PRIVATE_KEY_SIZE;
// Key material: readable by the owner only.
constexpr mode_t KeyFileMode = 0600;

std::string keyFileTag(const char* iv)
{
    // The IV is taken by length because it may contain zero bytes. The 16 bytes of the MD5 value
    // become 32 hexadecimal digits.
    return orvik::blobToHex(orvik::getMD5(std::string(IV_HASH_SALT) + std::string(iv, AES_IV_SIZE)));
}

} // namespace

EncPrivateKeyHeader::EncPrivateKeyHeader(const char* encPrivateKey, const char* iv)
    : IndexHeader(ENCPRIVATEKEY_MAGIC, 0, 0)
{
    // The checksum of the IV is the starting value for that of the key, which equals one checksum
    // over the 48 bytes as they lie in the file; the reader computes it that way.
    _setField(OFF_DATA_CRC, orvik::crc32(orvik::crc32(0, iv, AES_IV_SIZE), encPrivateKey, ECC_PRIVATE_KEY_SIZE));
}

EncPrivateKeyHeader::EncPrivateKeyHeader(const orvik::ScopedIo& io, OpenAction action)
    : IndexHeader(io, ENCPRIVATEKEY_MAGIC, DefaultVersion(), action)
{}

void EncPrivateKeyHeader::checkDataCrc(const orvik::Path& path, uint32_t computed) const
{
    const uint32_t stored = _getField<uint32_t>(OFF_DATA_CRC);
    if (computed != stored) {
        ORVIK_THROW(orvik::exception::DataCorrupt,
                    "invalid enc private key data CRC[%u], original data CRC[%u], path[%s]", computed, stored,
                    path.c_str());
    }
}

std::string encryptPrivateKeyToFile(const orvik::Path& filePath, const char* ctrKey, const PrivateKeyPtr& privateKey)
{
    if (!privateKey || privateKey->keySize() != ECC_PRIVATE_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid private key size[%zu]",
                    privateKey ? privateKey->keySize() : size_t{0});
    }
    char iv[AES_IV_SIZE];
    // CTR mode must not use the same key and IV for two plaintexts, or the two ciphertexts
    // together would reveal their XOR.
    orvik::randomBlob(iv, sizeof(iv));
    const OwnedBuffer encrypted = aes256CtrEncrypt(privateKey->key(), ECC_PRIVATE_KEY_SIZE, ctrKey, iv);
    EncPrivateKeyHeader header(encrypted.first.get(), iv);
    renameWrite(
        filePath, O_WRONLY | O_CREAT | O_TRUNC,
        [&](orvik::ScopedFd& fd) {
            fd.write(header.output(), header.size());
            fd.write(iv, AES_IV_SIZE);
            fd.write(encrypted.first.get(), ECC_PRIVATE_KEY_SIZE);
        },
        KeyFileMode);
    return keyFileTag(iv);
}

PrivateKeyPtr decryptPrivateKeyFromFile(const orvik::Path& filePath, const char* ctrKey, const std::string& ivHash)
{
    const orvik::ScopedFd fd(filePath, O_RDONLY | O_CLOEXEC);
    const EncPrivateKeyHeader header(fd, OpenAction::Read);
    char payload[PayloadSize];
    const size_t count = fd.read(payload, PayloadSize);
    if (count < PayloadSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid data size, read ret [%zu]", count);
    }
    // Comes before the tag test, so that a damaged IV is reported as corrupt data and not as an
    // obsolete key.
    header.checkDataCrc(filePath, orvik::crc32(0, payload, PayloadSize));

    const char* iv = payload;
    if (keyFileTag(iv) != ivHash) {
        ORVIK_LOG_ERROR("key [%s] is obsolete", ivHash.c_str());
        ORVIK_THROW(orvik::exception::FileNotExist, "key [%s] is obsolete", ivHash.c_str());
    }
    std::string privateKey(ECC_PRIVATE_KEY_SIZE, '\0');
    // Stands before the decryption so that its destructor also runs when a later step throws; on
    // return the DecryptKey has been built by then.
    const ScopedWipe wipe(privateKey);
    aes256CtrDecrypt(payload + AES_IV_SIZE, ECC_PRIVATE_KEY_SIZE, ctrKey, iv, privateKey.data());
    return std::make_shared<DecryptKey>(privateKey);
}

} // namespace DedupEngine
