// The additional metadata of a copied version, kept and exchanged encrypted under the destination
// vault's key: AES-256-CTR with an IV made from the version uid, as standard Base64 text.
#pragma once

#include <memory>
#include <string>

#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent::Copy {

// The same uid and key always give the same text. An empty text is refused.
std::string encryptAdditionalMeta(const std::string& additionalMeta, const std::string& versionUid,
                                  const std::shared_ptr<DedupEngine::CryptoKey<32>>& vaultKey);
// A wrong key or uid is not detected: it gives other bytes of the same length.
std::string decryptAdditionalMeta(const std::string& encryptedData, const std::string& versionUid,
                                  const std::shared_ptr<DedupEngine::CryptoKey<32>>& vaultKey);

} // namespace DedupAgent::Copy
