/*
 * Keeps the data keys that chunks are decrypted with, fetching them when first needed and
 * unwrapping them with the caller's private key. storeDataKey has to see a chunk's meta before
 * getDataKey is asked for its key id. Both take the same lock, so threads can share one store.
 * getDecryptInfo returns null when there is no private key, which unpack_data takes as no
 * decryption.
 */
#include "zelmdedup-agent/restore/decrypt_info.h"

#include <set>
#include <string>

#include "orvik/exception/throw.h"
#include "orvik/transfer_agent/vyreservice_agent.h"
#include "zelmdedup-engine/util/crypto_key.h"
#include "zelmdedup-engine/util/scoped_rsa.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupAgent::Restore {

// Moves the key out of the caller's pointer, so the check has to look at the member.
DecryptInfo::DecryptInfo(const orvik::AuthInfo& auth, std::unique_ptr<DedupEngine::DecryptKey>& privateKey)
    : _auth(auth), _privateKey(std::move(privateKey))
{
    if (!_privateKey) {
        ORVIK_THROW(orvik::exception::Exception, "Please provide private key");
    }
}

DecryptInfo::~DecryptInfo() = default;

// Asks only for ids not yet stored, each once: ids 5, 5 and 7 with 5 already held request just 7.
// The lock stays held during the request, so another thread needing the same key waits and then
// finds it.
void DecryptInfo::storeDataKey(const DedupEngine::ChunkMetaList& metas)
{
    orvik::threads::MutexLock guard(_lock);
    std::set<uint64_t> missing;
    for (const DedupEngine::ChunkMeta& meta : metas) {
        if (_decryptKeyStore.count(meta.dataKeyId) == 0) {
            missing.insert(meta.dataKeyId);
        }
    }
    if (missing.empty()) {
        return;
    }
    // Copies of key bytes outside locked memory are cleared as soon as they are no longer needed.
    std::string pem(_privateKey->key(), _privateKey->keySize());
    const DedupEngine::ScopedWipe pemWiped(pem);
    for (const auto& [id, wrapped] : orvik::VyreServiceAgent::getEncryptDataKey(_auth, missing)) {
        // The key service wraps data keys with RSA-OAEP over its default digest.
        std::string plain = DedupEngine::RSADecrypt(wrapped, pem, false);
        const DedupEngine::ScopedWipe plainWiped(plain);
        _decryptKeyStore.emplace(id, std::make_unique<DedupEngine::DecryptKey>(plain));
    }
}

// The store keeps ownership; the pointer stays usable after the lock is released, as entries are
// added but not replaced or removed here.
DedupEngine::DecryptKey* DecryptInfo::getDataKey(uint64_t id)
{
    orvik::threads::MutexLock guard(_lock);
    const auto found = _decryptKeyStore.find(id);
    if (found == _decryptKeyStore.end()) {
        ORVIK_THROW(orvik::exception::Exception, "failed to get data key. keyId: [%ld]", static_cast<long>(id));
    }
    return found->second.get();
}

std::unique_ptr<DecryptInfo> getDecryptInfo(const orvik::AuthInfo& auth,
                                            std::unique_ptr<DedupEngine::DecryptKey>&& privateKey)
{
    if (!privateKey) {
        return nullptr;
    }
    return std::make_unique<DecryptInfo>(auth, privateKey);
}

} // namespace DedupAgent::Restore
