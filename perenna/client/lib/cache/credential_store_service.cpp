#include "perenna-client/cache/credential_store_service.h"

CredentialStoreService& CredentialStoreService::instance()
{
    static CredentialStoreService service;
    return service;
}

CredentialStoreService::~CredentialStoreService()
{
    _store.reset();
    _cipher.reset();
}

int CredentialStoreService::init(ICipher* cipher, Cache::IStore* store)
{
    if (cipher == nullptr || store == nullptr) {
        return -1;
    }
    orvik::threads::MutexLock lock(_mutex);
    _store.reset(store);
    _cipher.reset(cipher);
    return 0;
}

bool CredentialStoreService::isInitialized() const
{
    orvik::threads::MutexLock lock(_mutex);
    return _isInitialized();
}

bool CredentialStoreService::_isInitialized() const
{
    return _cipher && _store;
}

int CredentialStoreService::set(const std::string& key, const std::string& value)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_isInitialized() || key.empty()) {
        return -1;
    }
    std::string text;
    if (_cipher->encrypt(value, text) != 0) {
        return -1;
    }
    return _store->set(key, text) < 0 ? -1 : 0;
}

int CredentialStoreService::get(const std::string& key, std::string& value)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_isInitialized() || key.empty()) {
        return -1;
    }
    std::string text;
    if (_store->get(key, text) < 0) {
        return -1;
    }
    if (text.empty()) {
        value.clear();
        return 0;
    }
    return _cipher->decrypt(text, value) == 0 ? 0 : -1;
}
