// Unwraps data keys from the local key files of a repository with its RSA private key. One key
// file is mapped at a time; unwrapped keys are cached. Serves one thread at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "orvik/cache"
#include "orvik/path.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace orvik {
class ScopedMmap;
}

namespace DedupEngine {

class DataKeyReader {
public:
    static constexpr size_t KEY_CACHE_CAPACITY = 64;

    DataKeyReader(const orvik::Path& repoRoot, PrivateKeyPtr privateKey);
    ~DataKeyReader();
    DataKeyReader(const DataKeyReader&) = delete;
    DataKeyReader& operator=(const DataKeyReader&) = delete;

    // Valid until KEY_CACHE_CAPACITY other keys have been loaded since its last use, or until the
    // reader goes away.
    const DecryptKey& getKey(uint64_t keyId);

private:
    const orvik::Path _repoRoot;
    const PrivateKeyPtr _privateKey;
    std::unique_ptr<orvik::ScopedMmap> _fileMap;
    orvik::LRUCache<uint64_t, std::unique_ptr<DecryptKey>, KEY_CACHE_CAPACITY> _keyCache;
};

} // namespace DedupEngine
