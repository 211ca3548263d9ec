#include "zelmdedup-agent/backup/vyre_key_service.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/cloud_account.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_cloud_services.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"
#include "vyre-crypto-utils/request_signing.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/crypto_key_wrap.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

namespace KeyService = DedupAgent::Backup::VyreKeyService;
using palisor::testing::expectError;
using palisor::testing::LoopbackCloudServices;
using Service = LoopbackCloudServices::Service;

std::string base64(const std::string& bytes)
{
    return orvik::toBase64(bytes, orvik::Base64Mode::STANDARD);
}

const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// The account's side of the ciphers, made with OpenSSL directly.
namespace vectors {

std::string pbkdf2(const std::string& password, const std::string& salt, int iterations)
{
    std::string key(32, '\0');
    EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                                static_cast<int>(salt.size()), iterations, EVP_sha256(), 32,
                                reinterpret_cast<unsigned char*>(key.data())),
              1);
    return key;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string cbc(bool encrypt, const std::string& input, const std::string& key, const std::string& iv)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(input.size() + 16, '\0');
    int len = 0;
    int last = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv), encrypt ? 1 : 0), 1);
    EXPECT_EQ(EVP_CipherUpdate(ctx.get(), dst, &len, bytes(input), static_cast<int>(input.size())), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), dst + len, &last), 1);
    out.resize(static_cast<size_t>(len + last));
    return out;
}

// Ciphertext followed by the 16-byte tag.
std::string gcm(const std::string& plain, const std::string& key, const std::string& nonce)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    std::string out(plain.size() + 16, '\0');
    int len = 0;
    int last = 0;
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), dst, &len, bytes(plain), static_cast<int>(plain.size())), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(ctx.get(), dst + len, &last), 1);
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, dst + plain.size()), 1);
    return out;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct RsaPair {
    Key key{EVP_RSA_gen(2048), EVP_PKEY_free};
    std::string privateDer; // PKCS#8
    std::string publicDer;  // SubjectPublicKeyInfo

    RsaPair()
    {
        std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(EVP_PKEY2PKCS8(key.get()),
                                                                                       PKCS8_PRIV_KEY_INFO_free);
        unsigned char* der = nullptr;
        const int privateLen = i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der);
        privateDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(privateLen));
        OPENSSL_free(der);
        der = nullptr;
        const int publicLen = i2d_PUBKEY(key.get(), &der);
        publicDer.assign(reinterpret_cast<char*>(der), static_cast<size_t>(publicLen));
        OPENSSL_free(der);
    }

    // RSA-OAEP with SHA-256 for both digests.
    std::string wrap(const std::string& plain) const
    {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        EXPECT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()), 1);
        EXPECT_EQ(EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()), 1);
        size_t len = 0;
        EXPECT_EQ(EVP_PKEY_encrypt(ctx.get(), nullptr, &len, bytes(plain), plain.size()), 1);
        std::string out(len, '\0');
        EXPECT_EQ(
            EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, bytes(plain), plain.size()),
            1);
        out.resize(len);
        return out;
    }
};

// True when `pem` holds the same key; `isPrivate` selects the PEM reader.
bool samePemKey(const std::string& pem, const EVP_PKEY* expected, bool isPrivate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    Key loaded(isPrivate ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr)
                         : PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
               EVP_PKEY_free);
    return loaded && EVP_PKEY_eq(loaded.get(), expected) == 1;
}

} // namespace vectors

class CloudKeyService : public ::testing::Test {
protected:
    static constexpr const char* Password = "correct horse";
    static constexpr const char* Salt = "salt-of-account";
    static constexpr int Iterations = 1000;
    static constexpr const char* VerificationText = "verification text of the account";

    static void SetUpTestSuite() { masterKeys = new vectors::RsaPair[2]; }
    static void TearDownTestSuite()
    {
        delete[] masterKeys;
        masterKeys = nullptr;
    }

    CloudKeyService()
    {
        cloud.setAccountPublicKey(signingKeys.second);
        const std::string iv = "0123456789abcdef";
        Json::Value preVerify;
        preVerify["cipher_text"] = base64(iv) + "@" + base64(vectors::cbc(true, VerificationText, derivedKey, iv));
        preVerify["salt"] = Salt;
        preVerify["key_iteration"] = Iterations;
        cloud.setStanding(Service::Key, "GET", "/api/v2/accounts/pre-verify", LoopbackCloudServices::json(preVerify));

        Json::Value verify;
        for (int i = 0; i < 2; ++i) {
            const std::string nonce(12, static_cast<char>('n' + i));
            Json::Value set;
            set["aes_key_id"] = "aes-" + std::to_string(i);
            set["account_aes_key"] = base64(nonce) + "@" + base64(std::string(48, 'u'));
            set["rsa_key_id"] = "rsa-" + std::to_string(i + 1);
            set["account_private_key"] =
                base64(nonce) + "@" + base64(vectors::gcm(masterKeys[i].privateDer, derivedKey, nonce));
            set["public_key"] = base64(masterKeys[i].publicDer);
            set["created_at"] = 1700000000 + i;
            verify["key_set_list"].append(set);
        }
        cloud.setStanding(Service::Key, "POST", "/api/v1/accounts/verify", LoopbackCloudServices::json(verify));
    }

    // A top-level key wrapped for master key `index`, with the given pieces joined by `separators`.
    std::string wrappedTopLevelKey(const std::string& plain, int index, const std::string& aesKey,
                                   const std::string& nonce = std::string(12, 'g'),
                                   const std::string& separator = "@") const
    {
        return base64(nonce) + separator + base64(masterKeys[index].wrap(aesKey)) + "@" +
               base64(vectors::gcm(plain, aesKey.size() == 32 ? aesKey : std::string(32, 'k'), nonce));
    }

    static inline vectors::RsaPair* masterKeys = nullptr;
    const std::string derivedKey = vectors::pbkdf2(Password, Salt, Iterations);
    LoopbackCloudServices cloud;
    std::pair<std::string, std::string> signingKeys = VyreZelmora::Crypto::GenerateRSAKey();
    orvik::AuthInfo auth = palisor::testing::cloudAccount(orvik::AuthCredential::NORMAL_SSOID, signingKeys.first);
    palisor::testing::TempDir workingSpace;
    palisor::testing::ScopedEnv noConfig{"VYRE_WORKING_SPACE", workingSpace.path()};
    palisor::testing::ScopedEnv keyUrl{"VYRE_KEY_SERVICE_URL", cloud.baseUrl(Service::Key)};
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
};

TEST_F(CloudKeyService, AesEncryptKeyWrapsUnderAFreshAlphanumericIv)
{
    for (const size_t size : {31, 33}) {
        expectError<orvik::exception::Exception>([&] { KeyService::aesEncryptKey("key", std::string(size, 'a')); },
                                                 "invalid AES key. invalid size[" + std::to_string(size) +
                                                     "], correct size[32]");
    }
    const std::string aesKey(32, 'K');
    const std::string key = "a key of some forty-three bytes, to be kept";
    const std::string first = KeyService::aesEncryptKey(key, aesKey);
    ASSERT_EQ(std::count(first.begin(), first.end(), '@'), 1);
    const std::string iv = orvik::fromBase64(first.substr(0, first.find('@')), orvik::Base64Mode::STANDARD);
    const std::string cipher = orvik::fromBase64(first.substr(first.find('@') + 1), orvik::Base64Mode::STANDARD);
    ASSERT_EQ(iv.size(), 16u);
    EXPECT_TRUE(std::all_of(iv.begin(), iv.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    EXPECT_EQ(cipher.size(), 48u);
    EXPECT_EQ(vectors::cbc(false, cipher, aesKey, iv), key);
    EXPECT_NE(KeyService::aesEncryptKey(key, aesKey), first);
    EXPECT_ANY_THROW(KeyService::aesEncryptKey("", aesKey));
}

TEST_F(CloudKeyService, APasswordIsProvedWithTheDecryptedVerificationText)
{
    const auto [result, key] = KeyService::verifyPassword(auth, Password);
    EXPECT_EQ(key, derivedKey);
    ASSERT_EQ(result.encryptSharedKeys.size(), 2u);
    const auto sent = cloud.requestsTo(Service::Key, "POST", "/api/v1/accounts/verify");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].body.find(VerificationText), std::string::npos) << sent[0].body;
}

TEST_F(CloudKeyService, MasterKeysComeInTheAccountsOrderAsPem)
{
    const auto keys = KeyService::getAllMasterKey(auth, Password);
    ASSERT_EQ(keys.size(), 2u);
    int i = 0;
    for (const auto& key : keys) {
        SCOPED_TRACE(i);
        EXPECT_EQ(key.id, "rsa-" + std::to_string(i + 1));
        EXPECT_EQ(key.createTime, 1700000000 + i);
        EXPECT_TRUE(key.privateKey.starts_with("-----BEGIN PRIVATE KEY-----\n")) << key.privateKey.substr(0, 40);
        EXPECT_TRUE(key.privateKey.ends_with("\n-----END PRIVATE KEY-----\n"));
        EXPECT_TRUE(key.publicKey.starts_with("-----BEGIN PUBLIC KEY-----\n"));
        EXPECT_TRUE(key.publicKey.ends_with("\n-----END PUBLIC KEY-----\n"));
        EXPECT_TRUE(vectors::samePemKey(key.privateKey, masterKeys[i].key.get(), true));
        EXPECT_TRUE(vectors::samePemKey(key.publicKey, masterKeys[i].key.get(), false));
        ++i;
    }
}

TEST_F(CloudKeyService, TheTopLevelKeyIsUnwrappedWithTheNamedMasterKey)
{
    const std::string plain = "the stream's top-level key bytes";
    const std::string aesKey(32, 'T');
    for (const std::string& separator : {std::string("@"), std::string("@@")}) {
        const auto key = KeyService::decryptTopLevelKey(
            auth, Password, "rsa-2", wrappedTopLevelKey(plain, 1, aesKey, std::string(12, 'g'), separator));
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(std::string(key->key(), key->keySize()), plain);
    }
    // Wrapped for the other master key: the RSA step fails, not the password.
    EXPECT_THROW(KeyService::decryptTopLevelKey(auth, Password, "rsa-2", wrappedTopLevelKey(plain, 0, aesKey)),
                 orvik::exception::DedupEngine::CryptoFail);
}

TEST_F(CloudKeyService, MalformedTopLevelKeysAreRefused)
{
    const std::string aesKey(32, 'T');
    const std::string good = wrappedTopLevelKey("plain", 1, aesKey);
    struct Case {
        const char* name;
        std::string password;
        std::string masterKeyId;
        std::string encKey;
        std::string error;
    } const cases[] = {
        {"empty key", Password, "rsa-2", "", "invalid encrypted private key. key size[0], master key size[5]"},
        {"empty id", Password, "", good,
         "invalid encrypted private key. key size[" + std::to_string(good.size()) + "], master key size[0]"},
        {"empty password", "", "rsa-2", good,
         "invalid encrypted private key. key size[" + std::to_string(good.size()) + "], master key size[5]"},
        {"two pieces", Password, "rsa-2", "YQ==@YQ==", "unknown format of encrypted key [YQ==@YQ==]"},
        {"nonce of 16", Password, "rsa-2", wrappedTopLevelKey("plain", 1, aesKey, std::string(16, 'g')),
         "invalid size of nonce [16]"},
        {"unknown master key", Password, "rsa-9", good, "not found shared key by key id [rsa-9]"},
        {"short unwrapped key", Password, "rsa-2", wrappedTopLevelKey("plain", 1, std::string(31, 'T')),
         "invalid size of unwrapped key [31], should be [32]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<orvik::exception::Exception>(
            [&] { KeyService::decryptTopLevelKey(auth, c.password, c.masterKeyId, c.encKey); }, c.error);
    }
    std::string tampered = orvik::fromBase64(good.substr(good.rfind('@') + 1), orvik::Base64Mode::STANDARD);
    tampered.back() ^= 1;
    EXPECT_THROW(
        KeyService::decryptTopLevelKey(auth, Password, "rsa-2", good.substr(0, good.rfind('@') + 1) + base64(tampered)),
        orvik::exception::Exception);
}

TEST_F(CloudKeyService, AWrongPasswordIsReportedAsSuchByEveryCall)
{
    const std::string encKey = wrappedTopLevelKey("plain", 1, std::string(32, 'T'));
    const std::vector<std::function<void()>> calls = {
        [&] { KeyService::verifyPassword(auth, "wrong password"); },
        [&] { KeyService::getAllMasterKey(auth, "wrong password"); },
        [&] { KeyService::decryptTopLevelKey(auth, "wrong password", "rsa-2", encKey); },
    };
    for (const auto& call : calls) {
        expectError<orvik::exception::InvalidDecryptPassword>(call, "can not decrypt verification text");
    }
    EXPECT_TRUE(cloud.requestsTo(Service::Key, "POST", "/api/v1/accounts/verify").empty());
}

TEST_F(CloudKeyService, OnlyTheServiceRefusingTheTextMeansAWrongPassword)
{
    cloud.setStanding(Service::Key, "POST", "/api/v1/accounts/verify",
                      LoopbackCloudServices::errorRecord(401, orvik::exception::Unauthorized::_ExceptionName,
                                                         Json::Value(), "Unauthorized error"));
    expectError<orvik::exception::InvalidDecryptPassword>([&] { KeyService::verifyPassword(auth, Password); },
                                                          "wrong decryption password");
    cloud.setStanding(Service::Key, "POST", "/api/v1/accounts/verify",
                      LoopbackCloudServices::errorRecord(401, orvik::exception::Unauthorized::_ExceptionName,
                                                         Json::Value(), "token expired"));
    const std::string message = palisor::testing::messageOf<orvik::exception::Unauthorized>(
        [&] { KeyService::getAllMasterKey(auth, Password); });
    EXPECT_NE(message.find("token expired"), std::string::npos) << message;
}

TEST(CloudOnlyKeys, DataKeysAndKeyRetrievalAreRefused)
{
    const DedupAgent::CryptoKeyWrap wrap;
    expectError<orvik::exception::DedupEngine::DedupException>([&] { wrap.checkDataKey(); },
                                                               "Data key is only valid for Vyre");
    expectError<orvik::exception::DedupEngine::DedupException>(
        [] {
            DedupAgent::CryptoKeyStore::retrieveOrGenerate(
                palisor::testing::cloudAccount(orvik::AuthCredential::NORMAL_SSOID, "unused key"));
        },
        "only support for Vyre product");
}

} // namespace
