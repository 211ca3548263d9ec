/*
 * Keeps one shared key store behind a mutex; a reset swaps the pointer, and getters share
 * ownership of the store installed at that moment.
 */
#include "utility/key_store_manager.h"

#include "zelmdedup-agent/backup/crypto_key_store.h"

KeyStoreManager& KeyStoreManager::getInstance()
{
    static KeyStoreManager manager;
    return manager;
}

std::shared_ptr<DedupAgent::CryptoKeyStore> KeyStoreManager::getKeyStore()
{
    orvik::threads::MutexLock lock(_mutex);
    return _keyStore;
}

void KeyStoreManager::resetKeyStore()
{
    // Built before locking, so getters don't wait for the construction.
    auto fresh = std::make_shared<DedupAgent::CryptoKeyStore>();
    orvik::threads::MutexLock lock(_mutex);
    _keyStore = std::move(fresh);
}
