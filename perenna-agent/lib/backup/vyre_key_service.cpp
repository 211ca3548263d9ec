#include "zelmdedup-agent/backup/vyre_key_service.h"

#include <openssl/crypto.h>

#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/random.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_rsa.h"

namespace DedupAgent::Backup::VyreKeyService {
namespace {

constexpr const char* IvCharacters = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* UnauthorizedMessage = "Unauthorized error";

// Key bytes that are wiped when they go.
class Secret {
public:
    explicit Secret(std::string bytes = {}) : _bytes(std::move(bytes)) {}
    explicit Secret(const DedupEngine::OwnedBuffer& buffer) : _bytes(buffer.first.get(), buffer.second)
    {
        OPENSSL_cleanse(buffer.first.get(), buffer.second);
    }
    ~Secret() { wipe(_bytes); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    const std::string& str() const { return _bytes; }
    static void wipe(std::string& bytes) { OPENSSL_cleanse(bytes.data(), bytes.size()); }

private:
    std::string _bytes;
};

std::string pem(const char* label, const std::string& der)
{
    return std::string("-----BEGIN ") + label + "-----\n" + orvik::toBase64(der, orvik::Base64Mode::STANDARD) +
           "\n-----END " + label + "-----\n";
}

// The server's own message, before the client added where the call went.
bool isWrongPasswordAnswer(const orvik::exception::Unauthorized& e)
{
    const std::string message = e.what();
    return message == UnauthorizedMessage || message.starts_with(std::string(UnauthorizedMessage) + "; ");
}

DedupEngine::PrivateKeyPtr getMasterPrivateKey(const orvik::AuthInfo& auth, const std::string& password,
                                               const std::string& masterKeyId)
{
    std::list<MasterKeyInfo> keys = getAllMasterKey(auth, password);
    DedupEngine::PrivateKeyPtr found;
    for (auto& key : keys) {
        if (!found && key.id == masterKeyId) {
            found = std::make_shared<DedupEngine::DecryptKey>(key.privateKey);
        }
        Secret::wipe(key.privateKey);
    }
    if (!found) {
        ORVIK_THROW(orvik::exception::Exception, "not found shared key by key id [%s]", masterKeyId.c_str());
    }
    return found;
}

} // namespace

std::string PKCS8toPrivatePEM(const std::string& key)
{
    return pem("PRIVATE KEY", key);
}

std::string PKCS8toPublicPEM(const std::string& key)
{
    return pem("PUBLIC KEY", key);
}

std::string aesEncryptKey(const std::string& key, const std::string& aesKey)
{
    if (aesKey.size() != DedupEngine::AES256_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::Exception, "invalid AES key. invalid size[%zu], correct size[%zu]", aesKey.size(),
                    DedupEngine::AES256_KEY_SIZE);
    }
    const std::string iv = orvik::randomString(DedupEngine::AES_IV_SIZE, IvCharacters);
    const auto cipher = DedupEngine::aes256CbcEncrypt(key.data(), key.size(), aesKey.data(), iv.data());
    return orvik::toBase64(iv, orvik::Base64Mode::STANDARD) + "@" +
           orvik::toBase64(std::string(cipher.first.get(), cipher.second), orvik::Base64Mode::STANDARD);
}

std::pair<orvik::VerifyResult, std::string> verifyPassword(const orvik::AuthInfo& auth, const std::string& password)
{
    const auto [cipher, iv, salt, iterations] = orvik::VyreServiceAgent::preVerify(auth);
    Secret derived(DedupEngine::getKeyPbkdf2(password, salt, iterations, DedupEngine::AES256_KEY_SIZE));
    if (iv.size() != DedupEngine::AES_IV_SIZE) {
        ORVIK_THROW(orvik::exception::Exception, "invalid iv. size: [%zu], should be [%zu]", iv.size(),
                    DedupEngine::AES_IV_SIZE);
    }
    std::string text;
    try {
        const auto plain = DedupEngine::aes256CbcDecrypt(cipher.data(), cipher.size(), derived.str().data(), iv.data());
        text.assign(plain.first.get(), plain.second);
    } catch (const orvik::exception::DedupEngine::DedupException&) {
        ORVIK_THROW(orvik::exception::InvalidDecryptPassword, "can not decrypt verification text");
    }
    try {
        return {orvik::VyreServiceAgent::verify(auth, text), derived.str()};
    } catch (const orvik::exception::Unauthorized& e) {
        if (isWrongPasswordAnswer(e)) {
            ORVIK_THROW(orvik::exception::InvalidDecryptPassword, "wrong decryption password");
        }
        throw;
    }
}

std::list<MasterKeyInfo> getAllMasterKey(const orvik::AuthInfo& auth, const std::string& password)
{
    auto verified = verifyPassword(auth, password);
    const Secret derived(std::move(verified.second));
    std::list<MasterKeyInfo> keys;
    for (const auto& shared : verified.first.encryptSharedKeys) {
        const Secret der(DedupEngine::aes256GcmDecrypt(shared.privateKey.data(), shared.privateKey.size(),
                                                       derived.str().data(), shared.privateNonce.data()));
        keys.push_back(
            {shared.rsaKeyID, PKCS8toPrivatePEM(der.str()), PKCS8toPublicPEM(shared.publicKey), shared.createTime});
    }
    return keys;
}

std::unique_ptr<DedupEngine::DecryptKey> decryptTopLevelKey(const orvik::AuthInfo& auth, const std::string& password,
                                                            const std::string& masterKeyId, const std::string& encKey)
{
    if (password.empty() || masterKeyId.empty() || encKey.empty()) {
        ORVIK_THROW(orvik::exception::Exception, "invalid encrypted private key. key size[%zu], master key size[%zu]",
                    encKey.size(), masterKeyId.size());
    }
    const std::vector<std::string> pieces = orvik::fmt::split(encKey, "@", true);
    if (pieces.size() != 3) {
        ORVIK_THROW(orvik::exception::Exception, "unknown format of encrypted key [%s]", encKey.c_str());
    }
    const std::string nonce = orvik::fromBase64(pieces[0], orvik::Base64Mode::STANDARD);
    const std::string wrappedKey = orvik::fromBase64(pieces[1], orvik::Base64Mode::STANDARD);
    const std::string cipher = orvik::fromBase64(pieces[2], orvik::Base64Mode::STANDARD);
    if (nonce.size() != DedupEngine::GCM_NONCE_SIZE) {
        ORVIK_THROW(orvik::exception::Exception, "invalid size of nonce [%zu]", nonce.size());
    }
    const DedupEngine::PrivateKeyPtr privateKey = getMasterPrivateKey(auth, password, masterKeyId);
    const Secret privatePem(std::string(privateKey->key(), privateKey->keySize()));
    const Secret aesKey(DedupEngine::RSADecrypt(wrappedKey, privatePem.str(), true));
    // A key of another length would be read past its end or used short.
    if (aesKey.str().size() != DedupEngine::AES256_KEY_SIZE) {
        ORVIK_THROW(orvik::exception::DedupEngine::CryptoFail, "invalid size of unwrapped key [%zu], should be [%zu]",
                    aesKey.str().size(), DedupEngine::AES256_KEY_SIZE);
    }
    const Secret plain(DedupEngine::aes256GcmDecrypt(cipher.data(), cipher.size(), aesKey.str().data(), nonce.data()));
    return std::make_unique<DedupEngine::DecryptKey>(plain.str());
}

} // namespace DedupAgent::Backup::VyreKeyService
