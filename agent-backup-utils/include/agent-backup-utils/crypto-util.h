// The shared ciphers of stored passwords and strings, and their key material.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace agentbackuputils::Crypto {

// Keys and IVs of the Blowfish password cipher and the Twofish string cipher. Their defaults are
// build settings; a program that must read data written with other values sets those.
struct CipherMaterial {
    std::string blowfishKey; // 4 bytes
    std::string blowfishIv;  // 8 bytes
    std::string twofishKey;  // 16 bytes
    std::string twofishIv;   // 16 bytes
};

CipherMaterial getCipherMaterial();
// False, and nothing changed, when a value has the wrong length.
bool setCipherMaterial(const CipherMaterial& material);

// Base64 of the bytes into a NUL-terminated buffer of at least 8192 bytes.
std::unique_ptr<char[]> SzBase64EncBuffer(const unsigned char* BufferStart, int bufferLength);
// The same, stopping before the first group of three bytes that starts with a zero byte.
std::unique_ptr<char[]> SzBase64EncOneLine(const unsigned char* szSubjectStart, int subjectLength);
// Strict decoding; `outlen` holds the room in `out` and receives the bytes written.
// True only when the whole input was decoded.
bool EncBase64Dec(const char* in, size_t inlen, unsigned char* out, size_t* outlen);
std::string EncodeBase64(const unsigned char* bytes_to_encode, uint32_t in_len);
// Lenient decoding: stops at the end, the first "=" or the first character outside the alphabet.
std::string DecodeBase64(const std::string& encodedString);

// AES-128-GCM under a fresh random 12-byte IV; output is IV, ciphertext, 16-byte tag.
bool EncryptAesGcm128(const std::string& key, const std::string& input, std::string& output);
// The same under the caller's 12-byte IV, which must never repeat under one key.
bool EncryptAesGcm128(const std::string& key, const std::string& iv, const std::string& input, std::string& output);
// True only when the tag verifies; otherwise `output` is left empty.
bool DecryptAesGcm128(const std::string& key, const std::string& nonse, const std::string& input,
                      const std::string& tag, std::string& output);

// MD5 as 32 lowercase hex characters, or the 16 raw bytes when hex_type is false.
std::string HashMD5(const void* s, size_t size, bool hex_type);
std::string HashMD5(const std::string& s);
// Empty when the file cannot be read.
std::string HashFileMD5(const std::string& file_path);
// MD5 of the (offset, length) ranges in order; empty when one cannot be read whole.
std::string HashFileMD5WithIntervals(const std::string& file_path,
                                     const std::vector<std::pair<uint64_t, uint64_t>>& interval_list);
std::string SHA256(const std::string& s);
uint32_t CRC32(const unsigned char* str, size_t len);

// Blowfish CFB-64, Base64 text out.
void SyncPassEnc(const std::string& in, std::string& out);
// Empty `out` when `in` is not strict Base64.
void SyncPassDec(const std::string& in, std::string& out);
// The two above under a given 4-byte key and 8-byte IV; the plain text ends at its first zero byte.
void BlowfishCfbEncryptToBase64(const std::string& key, const std::string& iv, const std::string& in, std::string& out);
void BlowfishCfbDecryptFromBase64(const std::string& key, const std::string& iv, const std::string& in,
                                  std::string& out);

// PEM public key (SubjectPublicKeyInfo) of the first certificate in the PEM text; empty on failure.
std::string CertToPubKey(const std::string& cert);

// Twofish CFB, Base64 text out.
std::string Base64TwoFishEncode(const std::string& plainText);
std::string Base64TwoFishDecode(const std::string& Base64CipherText);
// Twofish CFB under a given 16-byte key and IV, from lenient Base64; every decrypted byte.
std::string TwofishCfbDecryptFromBase64(const std::string& key, const std::string& iv, const std::string& text);

} // namespace agentbackuputils::Crypto
