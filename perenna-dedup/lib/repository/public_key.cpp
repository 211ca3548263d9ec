#include "repository/public_key.h"

#include <fcntl.h>

#include <cstring>

#include "orvik/crc32.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

constexpr size_t PayloadSize = PW_SALT_SIZE + ECC_PUBLIC_KEY_SIZE;
// Key material: readable by the owner only.
constexpr mode_t KeyFileMode = 0600;

orvik::Path publicKeyPath(const orvik::Path& repoRoot)
{
    return orvik::Path(repoRoot).join("@data").join("encrypt").join("public.key");
}

} // namespace

PublicKeyHeader::PublicKeyHeader(const char* pwSalt, const char* publicKey) : IndexHeader(PUBLICKEY_MAGIC, 0, 0)
{
    _setField(OFF_CREATE_TIME, static_cast<uint64_t>(::time(nullptr)));
    const uint32_t crc = orvik::crc32(orvik::crc32(0, pwSalt, PW_SALT_SIZE), publicKey, ECC_PUBLIC_KEY_SIZE);
    _setField(OFF_DATA_CRC, crc);
}

PublicKeyHeader::PublicKeyHeader(const orvik::ScopedIo& io, OpenAction action)
    : IndexHeader(io, PUBLICKEY_MAGIC, DefaultVersion(), action)
{}

void PublicKeyHeader::checkDataCrc(uint32_t computed) const
{
    const uint32_t stored = _getField<uint32_t>(OFF_DATA_CRC);
    if (computed != stored) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid public key data CRC[%u], original data CRC[%u]", computed,
                    stored);
    }
}

time_t PublicKeyHeader::getCreateTime() const
{
    return static_cast<time_t>(_getField<uint64_t>(OFF_CREATE_TIME));
}

void PublicKeyWriter::writePublicKey(const char* pwSalt, const char* publicKey) const
{
    PublicKeyHeader header(pwSalt, publicKey);
    renameWrite(
        publicKeyPath(_repoRoot), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC,
        [&](orvik::ScopedFd& fd) {
            fd.write(header.output(), header.size());
            fd.write(pwSalt, PW_SALT_SIZE);
            fd.write(publicKey, ECC_PUBLIC_KEY_SIZE);
        },
        KeyFileMode);
}

void PublicKeyReader::readPublicKey(time_t& createTime, char* pwSalt, char* publicKey) const
{
    const orvik::ScopedFd fd(publicKeyPath(_repoRoot), O_RDONLY | O_CLOEXEC);
    const PublicKeyHeader header(fd, OpenAction::Read);
    char payload[PayloadSize];
    const size_t count = fd.pread(payload, PayloadSize, IndexHeader::LENGTH);
    if (count < PayloadSize) {
        ORVIK_THROW(orvik::exception::DataCorrupt, "invalid public key length, read ret[%zu]", count);
    }
    header.checkDataCrc(orvik::crc32(0, payload, PayloadSize));
    createTime = header.getCreateTime();
    std::memcpy(pwSalt, payload, PW_SALT_SIZE);
    std::memcpy(publicKey, payload + PW_SALT_SIZE, ECC_PUBLIC_KEY_SIZE);
}

void PublicKeyReader::getPublicKey(char* publicKey) const
{
    time_t createTime;
    char pwSalt[PW_SALT_SIZE];
    readPublicKey(createTime, pwSalt, publicKey);
}

void PublicKeyReader::getSalt(char* pwSalt) const
{
    time_t createTime;
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    readPublicKey(createTime, pwSalt, publicKey);
}

void PublicKeyReader::getCreateTime(time_t& createTime) const
{
    char pwSalt[PW_SALT_SIZE];
    char publicKey[ECC_PUBLIC_KEY_SIZE];
    readPublicKey(createTime, pwSalt, publicKey);
}

} // namespace DedupEngine
