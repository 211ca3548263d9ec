#include <agent-backup-utils/crypto-util.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>

namespace agentbackuputils::Crypto {

namespace {

constexpr size_t kKeyLength = 16;
constexpr int kIvLength = 12;
constexpr int kTagLength = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

unsigned char* bytes(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

} // namespace

bool EncryptAesGcm128(const std::string& key, const std::string& input, std::string& output)
{
    // A nonce must never repeat under one key; the IV travels in front of the output.
    std::string iv(kIvLength, '\0');
    if (RAND_bytes(bytes(iv), kIvLength) != 1) {
        return false;
    }
    return EncryptAesGcm128(key, iv, input, output);
}

bool EncryptAesGcm128(const std::string& key, const std::string& iv, const std::string& input, std::string& output)
{
    if (key.size() != kKeyLength || iv.size() != kIvLength) {
        return false;
    }
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string cipherText(input.size() + kTagLength, '\0');
    int length = 0;
    int finalLength = 0;
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvLength, nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(iv)) != 1 ||
        EVP_EncryptUpdate(context.get(), bytes(cipherText), &length, bytes(input), static_cast<int>(input.size())) !=
            1 ||
        EVP_EncryptFinal_ex(context.get(), bytes(cipherText) + length, &finalLength) != 1) {
        return false;
    }
    std::string tag(kTagLength, '\0');
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, bytes(tag)) != 1) {
        return false;
    }
    cipherText.resize(static_cast<size_t>(length + finalLength));
    output = iv + cipherText + tag;
    return true;
}

bool DecryptAesGcm128(const std::string& key, const std::string& nonse, const std::string& input,
                      const std::string& tag, std::string& output)
{
    // Whatever fails, no unverified byte (nor a caller's stale value) is left in `output`.
    output.clear();
    if (key.size() != kKeyLength || nonse.empty() || tag.empty() || tag.size() > kTagLength ||
        input.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return false;
    }
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::string plain(input.size() + kTagLength, '\0');
    std::string tagCopy = tag;
    std::string rest(kTagLength, '\0');
    int length = 0;
    int finalLength = 0;
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonse.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(nonse)) != 1 ||
        EVP_DecryptUpdate(context.get(), bytes(plain), &length, bytes(input), static_cast<int>(input.size())) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagCopy.size()), bytes(tagCopy)) !=
            1 ||
        EVP_DecryptFinal_ex(context.get(), bytes(rest), &finalLength) != 1) {
        return false;
    }
    plain.resize(static_cast<size_t>(length));
    output = std::move(plain);
    return true;
}

} // namespace agentbackuputils::Crypto
