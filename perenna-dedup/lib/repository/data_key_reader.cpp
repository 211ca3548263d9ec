/*
 * Returns unwrapped data keys by id. A request is served from the LRU cache if possible; otherwise
 * the key's file is mapped, its 512-byte slot copied out and decrypted with the RSA private key,
 * and the result cached. Neither the cache nor the current mapping is locked.
 */
#include "repository/data_key_reader.h"

#include <sys/mman.h>

#include <optional>
#include <string>

#include "data_key_path.h"
#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_mmap.h"
#include "repository/data_key_file.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_rsa.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupEngine {

namespace {

namespace engine_error = orvik::exception::DedupEngine;

} // namespace

DataKeyReader::DataKeyReader(const orvik::Path& repoRoot, PrivateKeyPtr privateKey)
    : _repoRoot(repoRoot), _privateKey(std::move(privateKey))
{
    if (!_privateKey) {
        ORVIK_THROW(engine_error::DedupException, "invalid parameter: private key should not be null");
    }
}

// Defined here because the header only forward-declares ScopedMmap, and destroying the unique_ptr
// needs the complete type.
DataKeyReader::~DataKeyReader() = default;

const DecryptKey& DataKeyReader::getKey(uint64_t keyId)
{
    if (const auto* cached = _keyCache.get(keyId)) {
        return **cached;
    }
    const orvik::Path keyPath = get_key_path_by_file_id(getEncryptDir(_repoRoot), get_key_file_id(keyId));
    // Neighbouring ids share a file, so the mapping is replaced only when the path changes.
    if (!_fileMap || _fileMap->getPath() != keyPath) {
        // A key file shorter than its key area is refused here, before anything is read from it.
        _fileMap = std::make_unique<orvik::ScopedMmap>(keyPath, 0, DATA_ENTIRE_SIZE, PROT_READ, MAP_PRIVATE, false,
                                                       std::nullopt);
    }
    // Key id 130 is slot 2 of file 1, at offset 1024.
    const size_t offset = static_cast<size_t>(get_key_index(keyId)) * ENC_DATA_KEY_SIZE;
    const std::string wrapped(static_cast<const char*>(_fileMap->cget()) + offset, ENC_DATA_KEY_SIZE);
    std::string privatePem(_privateKey->key(), _privateKey->keySize());
    // The PEM copy and the plain key below are cleared on every exit, including a failed
    // decryption.
    const ScopedWipe wipePem(privatePem);
    std::string plain = RSADecrypt(wrapped, privatePem, false);
    const ScopedWipe wipePlain(plain);
    // The reference points into the cache entry, so it lives only as long as that entry does.
    return **_keyCache.set(keyId, std::make_unique<DecryptKey>(plain));
}

} // namespace DedupEngine
