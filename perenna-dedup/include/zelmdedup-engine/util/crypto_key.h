// Key holders: the bytes live in a guarded allocation that is locked against swapping, read-only
// after construction and wiped when the holder goes away. Holders are neither copied nor moved;
// keep them (or share them) instead of making one per use, each takes whole pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace DedupEngine {

namespace detail {

class LockedKeyBytes {
public:
    static constexpr size_t AnySize = SIZE_MAX;

    // `requiredSize` other than AnySize refuses any other length with DedupException.
    LockedKeyBytes(const std::string& bytes, size_t requiredSize);
    ~LockedKeyBytes();
    LockedKeyBytes(const LockedKeyBytes&) = delete;
    LockedKeyBytes& operator=(const LockedKeyBytes&) = delete;

    const char* data() const { return _data; }
    size_t size() const { return _size; }
    bool operator==(const LockedKeyBytes& other) const;

private:
    char* _data = nullptr;
    size_t _size;
};

} // namespace detail

// A key of any length: a 32-byte private key or data key, or the PEM text of an RSA private key.
class DecryptKey {
public:
    explicit DecryptKey(const std::string& key) : _key(key, detail::LockedKeyBytes::AnySize) {}

    const char* key() const { return _key.data(); }
    size_t keySize() const { return _key.size(); }

private:
    const detail::LockedKeyBytes _key;
};

using PrivateKeyPtr = std::shared_ptr<DecryptKey>;

// A key of exactly KeySize bytes: CryptoKey<32> a plain data key, CryptoKey<512> a sealed one.
template <size_t KeySize> class CryptoKey {
public:
    explicit CryptoKey(const std::string& key) : _key(key, KeySize) {}

    const char* key() const { return _key.data(); }
    static constexpr size_t keySize() { return KeySize; }
    std::string str() const { return std::string(_key.data(), KeySize); }
    bool operator!=(const CryptoKey& other) const { return !(_key == other._key); }

private:
    const detail::LockedKeyBytes _key;
};

using Aes256CryptoKey = CryptoKey<32>;
using EncryptedCryptoKey = CryptoKey<512>;

} // namespace DedupEngine
