// The process-wide store of encrypted credentials: values pass a cipher before they reach the store.
#pragma once

#include <memory>
#include <string>

#include "orvik/threads/annotated_mutex.h"
#include "perenna-client/cache/store.h"

// Process-wide: any number of threads may call at once; each call holds the store's lock.
class CredentialStoreService {
public:
    // Results: 0 success, negative failure.
    class ICipher {
    public:
        virtual ~ICipher() = default;
        virtual int encrypt(const std::string& plain, std::string& out) = 0;
        virtual int decrypt(const std::string& text, std::string& out) = 0;
    };

    static CredentialStoreService& instance();

    // Takes ownership of both when neither is null (-1 otherwise, nothing changed).
    int init(ICipher* cipher, Cache::IStore* store);
    bool isInitialized() const;
    // -1 when not initialised, for an empty key, or when the cipher or the store fails (the store then untouched).
    int set(const std::string& key, const std::string& value);
    // A stored empty text reads as the empty value without decrypting.
    int get(const std::string& key, std::string& value);

    CredentialStoreService(const CredentialStoreService&) = delete;
    CredentialStoreService& operator=(const CredentialStoreService&) = delete;

private:
    CredentialStoreService() = default;
    ~CredentialStoreService();

    bool _isInitialized() const ORVIK_REQUIRES(_mutex);

    mutable orvik::threads::Mutex _mutex;
    std::unique_ptr<ICipher> _cipher ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<Cache::IStore> _store ORVIK_GUARDED_BY(_mutex);
};

// Values unchanged.
class NoCipher : public CredentialStoreService::ICipher {
public:
    int encrypt(const std::string& plain, std::string& out) override;
    int decrypt(const std::string& text, std::string& out) override;
};

// AES-128-GCM under the raw MD5 of the key string, as Base64. An empty plaintext read back counts as a failure.
class AESCipher : public CredentialStoreService::ICipher {
public:
    explicit AESCipher(const std::string& keyString) : _keyString(keyString) {}
    int encrypt(const std::string& plain, std::string& out) override;
    int decrypt(const std::string& text, std::string& out) override;

private:
    std::string _keyString;
};

// Blowfish CFB-64 under the built-in key, as Base64; always 0 (text that does not decode reads as empty).
class Base64BlowfishCipher : public CredentialStoreService::ICipher {
public:
    int encrypt(const std::string& plain, std::string& out) override;
    int decrypt(const std::string& text, std::string& out) override;
};

// The host's machine id: the key string of the credential store, so stored credentials stay bound to the host.
std::string getDeviceKeyString();
