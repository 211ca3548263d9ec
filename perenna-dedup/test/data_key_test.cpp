#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "orvik/crc32.h"
#include "orvik/exception/exception"
#include "orvik/random.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "repository/enc_private_key.h"
#include "repository/public_key.h"
#include "zelmdedup-engine/repository/data_key.h"
#include "zelmdedup-engine/util/crypto_key.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

std::string keyText(const DecryptKey& key)
{
    return std::string(key.key(), key.keySize());
}

template <typename Call> void expectVerifyFail(Call call, int code)
{
    try {
        call();
        ADD_FAILURE() << "passed the check";
    } catch (const ex::VerifyFail& e) {
        EXPECT_EQ(e.getErrorCode(), code) << e.what();
    }
}

// A repository whose key pair comes from a password, as the repository creation makes it.
class RepositoryKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        salt = orvik::randomBlob(PW_SALT_SIZE);
        publicKey.assign(ECC_PUBLIC_KEY_SIZE, '\0');
        privateKey.assign(ECC_PRIVATE_KEY_SIZE, '\0');
        genECCKeyPair(Password, salt.data(), publicKey.data(), privateKey.data());
    }

    void SetUp() override
    {
        ASSERT_EQ(::mkdir((root / "@data").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((root / "@data/encrypt").c_str(), 0700), 0);
        PublicKeyWriter(root.path()).writePublicKey(salt.data(), publicKey.data());
    }

    static constexpr const char* Password = "s3cret pass";
    static std::string salt;
    static std::string publicKey;
    static std::string privateKey;
    palisor::testing::TempDir root;
};
std::string RepositoryKeyTest::salt;
std::string RepositoryKeyTest::publicKey;
std::string RepositoryKeyTest::privateKey;

} // namespace

TEST_F(RepositoryKeyTest, PasswordGivesThePrivateKeyThatTheRepositoryAccepts)
{
    const PrivateKeyPtr derived = verifyByPassword(root.path(), Password);
    EXPECT_EQ(keyText(*derived), privateKey);
    EXPECT_NO_THROW(verifyByPrivateKey(root.path(), derived));

    expectVerifyFail([&] { verifyByPassword(root.path(), "s3cret pas"); }, 1);
    expectVerifyFail([&] { verifyByPrivateKey(root.path(), std::make_shared<DecryptKey>(orvik::randomBlob(32))); }, 2);
    EXPECT_THROW(verifyByPrivateKey(root.path(), nullptr), ex::InvalidArgument);
    EXPECT_THROW(verifyByPrivateKey(root.path(), std::make_shared<DecryptKey>(privateKey.substr(0, 31))),
                 ex::InvalidArgument);
}

TEST_F(RepositoryKeyTest, StoredPrivateKeyIsCheckedAgainstThePublicKey)
{
    const std::string path = root / "@data/encrypt/private.key";
    const std::string ctrKey = orvik::randomBlob(AES256_KEY_SIZE);
    const std::string tag = encryptPrivateKeyToFile(path, ctrKey.data(), verifyByPassword(root.path(), Password));

    EXPECT_NO_THROW(verifyByPrivateKey(root.path(), decryptPrivateKeyFromFile(path, ctrKey.data(), tag)));
    const std::string wrongCtrKey = orvik::randomBlob(AES256_KEY_SIZE);
    expectVerifyFail([&] { verifyByPrivateKey(root.path(), decryptPrivateKeyFromFile(path, wrongCtrKey.data(), tag)); },
                     2);
}

TEST_F(RepositoryKeyTest, DataKeyIsSealedForTheRepositoryKeyPair)
{
    const std::string dataKey = createDataKey();
    ASSERT_EQ(dataKey.size(), DATA_KEY_SIZE);
    EXPECT_NE(createDataKey(), dataKey);

    const std::string sealed = encryptDataKey(root.path(), dataKey.data(), dataKey.size());
    ASSERT_EQ(sealed.size(), SEALED_DATA_KEY_SIZE);
    const size_t boxSize = DATA_KEY_SIZE + ECC_SEAL_OVERHEAD;
    EXPECT_EQ(sealed.substr(boxSize), std::string(SEALED_DATA_KEY_SIZE - boxSize, '\0'));
    std::string opened(DATA_KEY_SIZE, '\0');
    ECCDecrypt(sealed.data(), boxSize, publicKey.data(), privateKey.data(), opened.data());
    EXPECT_EQ(opened, dataKey);

    EXPECT_THROW(encryptDataKey(root.path(), dataKey.data(), 16), ex::InvalidArgument);
    EXPECT_THROW(encryptDataKey(root.path(), nullptr, DATA_KEY_SIZE), ex::InvalidArgument);
    palisor::testing::TempDir noKeys;
    EXPECT_THROW(encryptDataKey(noKeys.path(), dataKey.data(), dataKey.size()), ex::FileNotExist);
}

TEST(CacheKeyTest, UnwrapsOnlyWithTheSameVolumeAndAccount)
{
    constexpr uint32_t Iterations = 1000;
    const std::string dataKey = createDataKey();
    const std::string wrapped = CacheKey::encrypt("volume-uuid", "account-1", dataKey, Iterations);
    ASSERT_EQ(wrapped.size(), 48u);
    EXPECT_EQ(CacheKey::decrypt("volume-uuid", "account-1", wrapped, Iterations), dataKey);

    std::string altered = wrapped;
    altered[3] ^= 1;
    const struct {
        const char* name;
        std::string uuid;
        std::string account;
        std::string wrapped;
        uint32_t iterations;
    } refused[] = {
        {"swapped", "account-1", "volume-uuid", wrapped, Iterations},
        {"other account", "volume-uuid", "account-2", wrapped, Iterations},
        {"other iterations", "volume-uuid", "account-1", wrapped, Iterations + 1},
        {"altered", "volume-uuid", "account-1", altered, Iterations},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(CacheKey::decrypt(c.uuid, c.account, c.wrapped, c.iterations), dedup::DedupException);
    }
}

TEST(EncryptKeyInfoTest, AllOrNoneOfTheKeyFormsArePresent)
{
    const std::string local(48, 'l');
    const std::string sealed(512, 's');
    EXPECT_TRUE(EncryptKeyInfo("", "", 0).emptyCheck());
    EXPECT_FALSE(EncryptKeyInfo(local, sealed, 7).emptyCheck());
    const struct {
        EncryptKeyInfo info;
        unsigned mask;
    } partial[] = {
        {{local, "", 0}, 1}, {{"", sealed, 0}, 2}, {{local, sealed, 0}, 3},
        {{"", "", 7}, 4},    {{local, "", 7}, 5},  {{"", sealed, 7}, 6},
    };
    for (const auto& c : partial) {
        expectError<ex::Exception>([&] { c.info.emptyCheck(); },
                                   " bad encryption key, result[" + std::to_string(c.mask) + "]");
    }

    const std::string key = orvik::randomBlob(ECC_PUBLIC_KEY_SIZE);
    EXPECT_EQ(EncryptKeyInfo::GetCrc(key), orvik::crc32(0, key.data(), key.size()));
    EXPECT_EQ(EncryptKeyInfo(local, sealed, 7), EncryptKeyInfo(local, sealed, 7));
    EXPECT_FALSE(EncryptKeyInfo(local, sealed, 7) == EncryptKeyInfo(local, sealed, 8));
}

TEST(CryptoKeyTest, HoldsExactlyItsSizeInReadOnlyMemory)
{
    for (const size_t size : {size_t{31}, size_t{33}}) {
        expectError<dedup::DedupException>([&] { CryptoKey<32> key(std::string(size, 'k')); },
                                           " bad key size[" + std::to_string(size) + "] bytes, should be[32] bytes");
    }
    const std::string bytes = createDataKey();
    const CryptoKey<32> key(bytes);
    EXPECT_EQ(key.str(), bytes);
    EXPECT_EQ(key.keySize(), 32u);
    EXPECT_FALSE(key != CryptoKey<32>(bytes));
    EXPECT_TRUE(key != CryptoKey<32>(createDataKey()));

    const std::string pem = "-----BEGIN PRIVATE KEY-----\nMIIE...\n-----END PRIVATE KEY-----\n";
    const DecryptKey anyLength(pem);
    EXPECT_EQ(keyText(anyLength), pem);

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(const_cast<char*>(key.key())[0] ^= 1, "");
    EXPECT_DEATH(const_cast<char*>(anyLength.key())[0] ^= 1, "");
}
