// The data keys of one restore: fetched from the key service in wrapped form, unwrapped with the
// caller's private key and kept in locked memory for the life of the restore.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "orvik/authinfo.h"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-engine/restore/chunk_meta.h"

namespace DedupEngine {
class DecryptKey;
}

namespace DedupAgent::Restore {

// Shared by the restore's threads: storeDataKey and getDataKey may run concurrently.
class DecryptInfo {
public:
    // Takes over the PEM private key; an empty one is refused.
    DecryptInfo(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>& privateKey);
    ~DecryptInfo();
    DecryptInfo(const DecryptInfo&) = delete;
    DecryptInfo& operator=(const DecryptInfo&) = delete;

    // Fetches, in one key-service call, the keys the metas name that are not cached yet.
    void storeDataKey(const DedupEngine::ChunkMetaList& metas);
    // Valid while this object lives: keys are only ever added.
    DedupEngine::DecryptKey* getDataKey(uint64_t id);

private:
    const orvik::AuthInfo _auth;
    const std::unique_ptr<DedupEngine::DecryptKey> _privateKey;
    orvik::threads::Mutex _lock;
    std::map<uint64_t, std::unique_ptr<DedupEngine::DecryptKey>> _decryptKeyStore ORVIK_GUARDED_BY(_lock);
};

// None without a key.
std::unique_ptr<DecryptInfo> getDecryptInfo(const orvik::AuthInfo& auth,
                                            std::unique_ptr<DedupEngine::DecryptKey>&& privateKey);

} // namespace DedupAgent::Restore
