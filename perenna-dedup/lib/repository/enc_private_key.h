// The encrypted-private-key file: the 64-byte header "ePKY" (data CRC at 8), a random 16-byte IV
// and the 32-byte private key under AES-256-CTR with a caller's key. Every write takes a fresh IV,
// and the tag returned for it names that very version of the file.
#pragma once

#include <cstdint>
#include <string>

#include "zelmdedup-engine/repository/index_header.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace orvik {
class Path;
class ScopedIo;
} // namespace orvik

namespace DedupEngine {

inline constexpr MagicType ENCPRIVATEKEY_MAGIC = makeMagic("ePKY");
// Mixed into the tag of a key file version; the same for every writer and reader.
extern const char IV_HASH_SALT[17];

class EncPrivateKeyHeader : public IndexHeader {
public:
    static constexpr size_t OFF_DATA_CRC = 8;

    // A fresh header whose data CRC covers the IV (16 bytes) followed by the encrypted key (32).
    EncPrivateKeyHeader(const char* encPrivateKey, const char* iv);
    EncPrivateKeyHeader(const orvik::ScopedIo& io, OpenAction action);

    // Throws DataCorrupt naming `path` unless `computed` is the stored data CRC.
    void checkDataCrc(const orvik::Path& path, uint32_t computed) const;
};

// Writes the 32-byte `privateKey` under `ctrKey` (32 bytes) and returns the tag of this version:
// 32 lower-case hexadecimal digits.
std::string encryptPrivateKeyToFile(const orvik::Path& filePath, const char* ctrKey, const PrivateKeyPtr& privateKey);
// A tag other than the file's throws FileNotExist: the key was stored again since. A wrong
// `ctrKey` is not detected here; it gives a private key that verifyPrivateKey refuses.
PrivateKeyPtr decryptPrivateKeyFromFile(const orvik::Path& filePath, const char* ctrKey, const std::string& ivHash);

} // namespace DedupEngine
