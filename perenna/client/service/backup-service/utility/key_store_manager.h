// The process-wide data-key store that the backup jobs share.
#pragma once

#include <memory>

#include "orvik/threads/annotated_mutex.h"

namespace DedupAgent {
class CryptoKeyStore;
}

class KeyStoreManager {
public:
    static KeyStoreManager& getInstance();

    // Empty until the first reset.
    std::shared_ptr<DedupAgent::CryptoKeyStore> getKeyStore();
    // Installs a new, empty store; holders of the previous one keep it.
    void resetKeyStore();

private:
    KeyStoreManager() = default;

    orvik::threads::Mutex _mutex;
    std::shared_ptr<DedupAgent::CryptoKeyStore> _keyStore ORVIK_GUARDED_BY(_mutex);
};
