// The public-key file of an encrypted repository, root/@data/encrypt/public.key: the 64-byte
// header "pBkY" (data CRC at 8, creation time at 12), the 16-byte password salt and the 32-byte
// X25519 public key. Written once per repository; the salt and a password give the key pair again.
#pragma once

#include <cstdint>
#include <ctime>

#include "orvik/path.h"
#include "zelmdedup-engine/repository/index_header.h"

namespace orvik {
class ScopedIo;
}

namespace DedupEngine {

inline constexpr MagicType PUBLICKEY_MAGIC = makeMagic("pBkY");

class PublicKeyHeader : public IndexHeader {
public:
    static constexpr size_t OFF_DATA_CRC = 8;
    static constexpr size_t OFF_CREATE_TIME = 12;

    // A fresh header created now, whose data CRC covers the salt followed by the key.
    PublicKeyHeader(const char* pwSalt, const char* publicKey);
    // Reads and validates the header at the current position of `io`.
    PublicKeyHeader(const orvik::ScopedIo& io, OpenAction action);

    // Throws DataCorrupt unless `computed` is the stored data CRC.
    void checkDataCrc(uint32_t computed) const;
    time_t getCreateTime() const;
};

class PublicKeyWriter {
public:
    explicit PublicKeyWriter(const orvik::Path& repoRoot) : _repoRoot(repoRoot) {}

    // `pwSalt` 16 bytes, `publicKey` 32 bytes. An existing file is never replaced: FileExist.
    void writePublicKey(const char* pwSalt, const char* publicKey) const;

private:
    const orvik::Path _repoRoot;
};

class PublicKeyReader {
public:
    explicit PublicKeyReader(const orvik::Path& repoRoot) : _repoRoot(repoRoot) {}

    // Fills the creation time, the 16-byte salt and the 32-byte key; each call reads the file.
    void readPublicKey(time_t& createTime, char* pwSalt, char* publicKey) const;
    void getPublicKey(char* publicKey) const;
    void getSalt(char* pwSalt) const;
    void getCreateTime(time_t& createTime) const;

private:
    const orvik::Path _repoRoot;
};

} // namespace DedupEngine
