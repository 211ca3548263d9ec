// The data key of one stream as the stream API hands it to the worker.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zelmdedup-engine/util/crypto_key.h"

namespace DedupAgent {

struct CryptoKeyWrap {
    std::optional<uint64_t> cryptoKeyId;
    uint32_t pubKeyCrc = 0;
    std::unique_ptr<const DedupEngine::Aes256CryptoKey> plainKey;
    std::unique_ptr<const DedupEngine::EncryptedCryptoKey> encryptedKey;

    // A vault key is a plain key and nothing else.
    void checkVaultKey() const;
    // Data keys belong to the cloud product only: always refused.
    void checkDataKey() const;
};

using CryptoKeyWrapPtr = std::unique_ptr<CryptoKeyWrap>;

} // namespace DedupAgent
