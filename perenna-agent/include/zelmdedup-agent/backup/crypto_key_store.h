// The data key of one repository, shared by the backup streams of a process: the plain key the
// streams hand to their worker, the same key sealed for the repository's key pair and the public key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "orvik/authinfo.h"
#include "orvik/path.h"
#include "orvik/repo_type/repo_type.h"
#include "orvik/threads/annotated_mutex.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent {

// Shared by many threads: the key calls may run concurrently; the repository root is set before
// the store is shared.
class CryptoKeyStore {
public:
    CryptoKeyStore() = default;
    CryptoKeyStore(const CryptoKeyStore&) = delete;
    CryptoKeyStore& operator=(const CryptoKeyStore&) = delete;

    // Replaces all three, or nothing when any is empty or of the wrong length.
    void set(const std::string& plainKey, const std::string& encKey, const std::string& publicKey);
    // Replaces only the plain key.
    void setPlainKey(const std::string& plainKey);
    // A second owner of the current key: it keeps its bytes when the store's key is replaced.
    std::shared_ptr<const DedupEngine::Aes256CryptoKey> getPlainKey() const;

    void setRepoRoot(const orvik::Path& repoRoot) { _repoRoot = repoRoot; }
    const orvik::Path& getRepoRoot() const { return _repoRoot; }

    // Repository kinds whose repository information file keeps key references.
    static bool IsSupportRepoKeyInfo(orvik::AgentRepoType agentRepoType);
    // Records the plain key wrapped for this volume and account, the sealed key and the public
    // key's CRC in the repository information file of `repoRoot`.
    static void UpdateRepoKeyInfo(const orvik::Path& repoRoot, const std::string& accountId,
                                  const DedupEngine::Aes256CryptoKey& plainKey,
                                  const DedupEngine::EncryptedCryptoKey& encryptedKey, uint32_t pubKeyCrc);
    // Fetching or creating the keys (plain, sealed, public) belongs to the cloud product; here it is refused.
    [[noreturn]] static std::tuple<DedupEngine::Aes256CryptoKey, DedupEngine::EncryptedCryptoKey, std::string>
    retrieveOrGenerate(const orvik::AuthInfo& auth);

private:
    orvik::Path _repoRoot;
    mutable orvik::threads::Mutex _lock;
    std::shared_ptr<const DedupEngine::Aes256CryptoKey> _plainKey ORVIK_GUARDED_BY(_lock);
    std::shared_ptr<const DedupEngine::EncryptedCryptoKey> _encryptedKey ORVIK_GUARDED_BY(_lock);
    std::string _publicKey ORVIK_GUARDED_BY(_lock);
};

using CryptoKeyStorePtr = std::shared_ptr<CryptoKeyStore>;

} // namespace DedupAgent
