#include "zelmdedup-agent/backup/crypto_key_wrap.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

void CryptoKeyWrap::checkVaultKey() const
{
    if (cryptoKeyId || encryptedKey || pubKeyCrc != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                    "Vault key should not contains crypto infos other than plain key");
    }
    if (!plainKey) {
        ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Plain key is not set");
    }
}

void CryptoKeyWrap::checkDataKey() const
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "Data key is only valid for Vyre");
}

} // namespace DedupAgent
