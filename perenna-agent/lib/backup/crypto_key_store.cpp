#include "zelmdedup-agent/backup/crypto_key_store.h"

#include "orvik/exception/throw.h"
#include "orvik/os/fs_util.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_wipe.h"

namespace DedupAgent {

namespace {

constexpr uint32_t LocalKeyIterations = 100000;

} // namespace

void CryptoKeyStore::set(const std::string& plainKey, const std::string& encKey, const std::string& publicKey)
{
    orvik::threads::MutexLock guard(_lock);
    if (plainKey.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "no plainKey");
    }
    if (encKey.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "no encKey");
    }
    if (publicKey.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "no publicKey");
    }
    // Both keys are built before either replaces anything: a wrong length leaves the store as it was.
    auto plain = std::make_shared<const DedupEngine::Aes256CryptoKey>(plainKey);
    auto sealed = std::make_shared<const DedupEngine::EncryptedCryptoKey>(encKey);
    _plainKey = std::move(plain);
    _encryptedKey = std::move(sealed);
    _publicKey = publicKey;
}

void CryptoKeyStore::setPlainKey(const std::string& plainKey)
{
    orvik::threads::MutexLock guard(_lock);
    if (plainKey.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "plainKey cannot be empty");
    }
    _plainKey = std::make_shared<const DedupEngine::Aes256CryptoKey>(plainKey);
}

std::tuple<DedupEngine::Aes256CryptoKey, DedupEngine::EncryptedCryptoKey, std::string>
CryptoKeyStore::retrieveOrGenerate(const orvik::AuthInfo&)
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "only support for Vyre product");
}

std::shared_ptr<const DedupEngine::Aes256CryptoKey> CryptoKeyStore::getPlainKey() const
{
    orvik::threads::MutexLock guard(_lock);
    if (!_plainKey) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "no key");
    }
    return _plainKey;
}

bool CryptoKeyStore::IsSupportRepoKeyInfo(orvik::AgentRepoType agentRepoType)
{
    return agentRepoType == orvik::AgentRepoType::Device;
}

void CryptoKeyStore::UpdateRepoKeyInfo(const orvik::Path& repoRoot, const std::string& accountId,
                                       const DedupEngine::Aes256CryptoKey& plainKey,
                                       const DedupEngine::EncryptedCryptoKey& encryptedKey, uint32_t pubKeyCrc)
{
    using AgentRepoInfo = DedupEngine::RepoInfo<orvik::AgentRepoType>;
    if (!IsSupportRepoKeyInfo(AgentRepoInfo::_LoadRepoInfoWithHeader(repoRoot).first.getRepoType())) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "only support for device repo");
    }
    const std::string uuid = orvik::os::getVolumeUuid(repoRoot);
    std::string localKey;
    {
        std::string plain = plainKey.str();
        const DedupEngine::ScopedWipe wipePlain(plain);
        localKey = DedupEngine::CacheKey::encrypt(uuid, accountId, plain, LocalKeyIterations);
    }
    const DedupEngine::EncryptKeyInfo info(localKey, encryptedKey.str(), pubKeyCrc);
    info.emptyCheck();
    AgentRepoInfo::UpdateEncryptKeyInfo(repoRoot, info);
}

} // namespace DedupAgent
