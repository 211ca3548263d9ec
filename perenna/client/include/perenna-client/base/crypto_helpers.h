// Crypto and encoding helpers of the service: the forms of stored credentials, payload digests and Base64 text.
// Every function takes and returns byte strings and keeps no state.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

// AES-128-GCM token: 12 lower-case hexadecimal IV characters, the ciphertext, the 16-byte tag; no additional data.
// `key` holds at least 16 raw bytes, of which the first 16 are used.
bool aesGcmEncrypt(const std::string& key, const std::string& plaintext, std::string& output);
// False for a token of 27 bytes or less (output untouched) and for a failed tag check (output empty).
bool aesGcmDecrypt(const std::string& key, const std::string& token, std::string& output);
// Base64 of the token under the raw MD5 of `keyString`; empty on failure.
std::string aesEncryptWithKeyString(const std::string& plaintext, const std::string& keyString);
// The plaintext of a Base64 token text; empty on failure.
std::string aesDecryptWithKeyString(const std::string& tokenText, const std::string& keyString);

// 32 lower-case hexadecimal digits, or the 16 raw bytes when `hex` is false.
std::string md5Digest(const void* bytes, size_t length, bool hex);
// MD5 of the whole file in hexadecimal; empty when it cannot be read.
std::string md5FileHex(const std::string& path);
// 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string& text);

// Standard alphabet with "=" padding, no line breaks.
std::string base64EncodeString(const void* bytes, size_t length);
// Lenient: stops at the first "=" or character outside the alphabet; never fails.
std::string base64Decode(const std::string& text);
// A zero-terminated buffer of at least 8192 bytes, sized to hold the text of any input.
std::unique_ptr<char[]> base64Encode(const void* bytes, size_t length);
// True only when the whole text is valid, padded Base64. `outLength` holds the room in `out` and receives the
// number of bytes decoded.
bool base64DecodeStrict(const char* text, size_t length, unsigned char* out, size_t* outLength);

// Blowfish CFB-64 under the built-in key and a zero IV, as Base64; an empty plaintext gives empty text.
void blowfishEncryptToBase64(const std::string& plaintext, std::string& output);
// The plaintext up to its first zero byte; empty for text that is not strict Base64.
void blowfishDecryptFromBase64(const std::string& text, std::string& output);
// Twofish CFB-128 under the built-in key (also the IV), of lenient Base64 text; every decrypted byte.
std::string twofishDecryptFromBase64(const std::string& text);
