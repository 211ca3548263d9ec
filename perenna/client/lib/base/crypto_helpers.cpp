#include "perenna-client/base/crypto_helpers.h"

#include <agent-backup-utils/crypto-util.h>

#include "base/cipher_keys.h"
#include "orvik/random.h"

namespace Crypto = agentbackuputils::Crypto;

namespace {

constexpr size_t kKeyLength = 16;
constexpr size_t kIvLength = 12;
constexpr size_t kTagLength = 16;
constexpr const char* kHexDigits = "0123456789abcdef";
const std::string kBlowfishIv(8, '\0');

} // namespace

bool aesGcmEncrypt(const std::string& key, const std::string& plaintext, std::string& output)
{
    if (key.size() < kKeyLength) {
        return false;
    }
    // The IV keeps its stored form of hexadecimal characters, but from the OS random source: a repeated nonce under
    // the one machine key would give away the plaintext and the authentication key.
    const std::string iv = orvik::randomString(kIvLength, kHexDigits);
    return Crypto::EncryptAesGcm128(key.substr(0, kKeyLength), iv, plaintext, output);
}

bool aesGcmDecrypt(const std::string& key, const std::string& token, std::string& output)
{
    if (key.size() < kKeyLength || token.size() < kIvLength + kTagLength) {
        return false;
    }
    const std::string iv = token.substr(0, kIvLength);
    const std::string ciphertext = token.substr(kIvLength, token.size() - kIvLength - kTagLength);
    const std::string tag = token.substr(token.size() - kTagLength);
    return Crypto::DecryptAesGcm128(key.substr(0, kKeyLength), iv, ciphertext, tag, output);
}

std::string aesEncryptWithKeyString(const std::string& plaintext, const std::string& keyString)
{
    std::string token;
    if (!aesGcmEncrypt(md5Digest(keyString.data(), keyString.size(), false), plaintext, token)) {
        return {};
    }
    return base64EncodeString(token.data(), token.size());
}

std::string aesDecryptWithKeyString(const std::string& tokenText, const std::string& keyString)
{
    std::string plaintext;
    if (!aesGcmDecrypt(md5Digest(keyString.data(), keyString.size(), false), base64Decode(tokenText), plaintext)) {
        return {};
    }
    return plaintext;
}

std::string md5Digest(const void* bytes, size_t length, bool hex)
{
    return Crypto::HashMD5(bytes, length, hex);
}

std::string md5FileHex(const std::string& path)
{
    return Crypto::HashFileMD5(path);
}

std::string sha256Hex(const std::string& text)
{
    return Crypto::SHA256(text);
}

std::string base64EncodeString(const void* bytes, size_t length)
{
    return Crypto::EncodeBase64(static_cast<const unsigned char*>(bytes), static_cast<uint32_t>(length));
}

std::string base64Decode(const std::string& text)
{
    return Crypto::DecodeBase64(text);
}

std::unique_ptr<char[]> base64Encode(const void* bytes, size_t length)
{
    return Crypto::SzBase64EncBuffer(static_cast<const unsigned char*>(bytes), static_cast<int>(length));
}

bool base64DecodeStrict(const char* text, size_t length, unsigned char* out, size_t* outLength)
{
    return Crypto::EncBase64Dec(text, length, out, outLength);
}

void blowfishEncryptToBase64(const std::string& plaintext, std::string& output)
{
    Crypto::BlowfishCfbEncryptToBase64(perenna::client::cipherKeys().blowfishKey, kBlowfishIv, plaintext, output);
}

void blowfishDecryptFromBase64(const std::string& text, std::string& output)
{
    Crypto::BlowfishCfbDecryptFromBase64(perenna::client::cipherKeys().blowfishKey, kBlowfishIv, text, output);
}

std::string twofishDecryptFromBase64(const std::string& text)
{
    const std::string& key = perenna::client::cipherKeys().twofishKey;
    return Crypto::TwofishCfbDecryptFromBase64(key, key, text);
}
