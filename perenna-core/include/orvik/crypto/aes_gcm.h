// AES-256-GCM sealing and opening of byte arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace orvik::crypto {

constexpr size_t AES_GCM_KEY_LEN = 32;
constexpr size_t AES_GCM_IV_LEN = 12;
constexpr size_t AES_GCM_TAG_LEN = 16;

// An owned byte array and its length in bytes.
using OwnedBytes = std::pair<std::unique_ptr<uint8_t[]>, size_t>;

// AES-256-GCM without additional data. The sealed form is the ciphertext followed by the
// 16-byte tag; the IV is kept by the caller. `key` points to 32 bytes.
OwnedBytes aes256GcmEncrypt(const uint8_t* plaintext, size_t leng, const uint8_t* key,
                            std::span<const uint8_t, AES_GCM_IV_LEN> nonce);

// `leng` includes the trailing tag. Throws on a wrong key, IV, tag or altered data.
OwnedBytes aes256GcmDecrypt(const uint8_t* ciphertext, size_t leng, const uint8_t* key,
                            std::span<const uint8_t, AES_GCM_IV_LEN> nonce);

// Text of the oldest error in this thread's OpenSSL error queue (which it removes).
std::string getSSLError();

} // namespace orvik::crypto
