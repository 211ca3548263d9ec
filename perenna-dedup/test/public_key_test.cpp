/*
 * Checks the stored public key and the encrypted private key of a repository: file layout, mode,
 * read-back and the errors for damaged content. Both files are 112 bytes, a 64-byte header
 * followed by 48 bytes of data, with separate checks for header, data and length. They differ on
 * rewriting: a public key file is never replaced, while each private key write replaces the file
 * and returns a new tag that the reader must present.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/random.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/enc_private_key.h"
#include "repository/public_key.h"
#include "support/stored_file.h"
#include "zelmdedup-engine/util/crypto_util.h"

using namespace DedupEngine;
namespace ex = orvik::exception;

namespace {

using palisor::testing::readFile;

// Puts the exception's name in front of its message so that one string comparison covers both.
// Exceptions not derived from ex::Exception pass through and fail the test.
template <typename Call> std::string errorText(Call call)
{
    try {
        call();
    } catch (const ex::Exception& e) {
        return e.getExceptionName() + ": " + e.what();
    }
    return "no error";
}

// The content replaces the whole file, and the error is a fragment looked for anywhere in the
// message.
struct Damage {
    const char* name;
    std::string content;
    const char* error;
};

// Stores each damaged content in turn and expects `read` to refuse it as corrupt with its message.
void expectDamageRefused(const std::string& path, const std::vector<Damage>& damages, const std::function<void()>& read)
{
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.name);
        palisor::testing::writeFile(path, damage.content);
        // The callback must open the file anew on each call, because the content changes between
        // calls.
        const std::string error = errorText(read);
        EXPECT_TRUE(error.starts_with("orvik::exception::DataCorrupt: ")) << error;
        EXPECT_NE(error.find(damage.error), std::string::npos) << error;
    }
}

class PublicKeyFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdir() creates no missing parents, so the two levels are made one after the other.
        ASSERT_EQ(::mkdir((dir / "@data").c_str(), 0700), 0);
        ASSERT_EQ(::mkdir((dir / "@data/encrypt").c_str(), 0700), 0);
    }

    // Members are initialised in declaration order, so dir must stay above keyPath, which is built
    // from it.
    palisor::testing::TempDir dir;
    const std::string keyPath = dir / "@data/encrypt/public.key";
    const std::string salt = orvik::randomBlob(PW_SALT_SIZE);
    const std::string publicKey = orvik::randomBlob(ECC_PUBLIC_KEY_SIZE);
};

} // namespace

TEST_F(PublicKeyFileTest, WrittenOnceAndReadBackPartByPart)
{
    // The stored time has whole seconds, so the clock is read on both sides of the write and the
    // bounds are inclusive.
    const time_t before = ::time(nullptr);
    PublicKeyWriter(dir.path()).writePublicKey(salt.data(), publicKey.data());
    const time_t after = ::time(nullptr);

    const std::string image = readFile(keyPath);
    ASSERT_EQ(image.size(), 112u);
    EXPECT_EQ(image.substr(0, 4), "pBkY");
    // Salt and key follow the header directly and in this order.
    EXPECT_EQ(image.substr(64), salt + publicKey);
    EXPECT_EQ(modeOf(keyPath), 0600u);

    const PublicKeyReader reader(dir.path());
    // The getters receive bare pointers without a length, so the buffers must have their full size
    // beforehand.
    std::string readSalt(PW_SALT_SIZE, '\0');
    std::string readKey(ECC_PUBLIC_KEY_SIZE, '\0');
    time_t created = 0;
    reader.getSalt(readSalt.data());
    reader.getPublicKey(readKey.data());
    reader.getCreateTime(created);
    EXPECT_EQ(readSalt, salt);
    EXPECT_EQ(readKey, publicKey);
    EXPECT_GE(created, before);
    EXPECT_LE(created, after);

    const std::string otherKey = orvik::randomBlob(ECC_PUBLIC_KEY_SIZE);
    // Even with the same salt, a second write is refused because the file exists, and the stored
    // bytes stay as they were.
    EXPECT_THROW(PublicKeyWriter(dir.path()).writePublicKey(salt.data(), otherKey.data()), ex::FileExist);
    EXPECT_EQ(readFile(keyPath), image) << "a repository's public key is never replaced";
}

TEST_F(PublicKeyFileTest, DamagedFilesAreRefused)
{
    std::string key(ECC_PUBLIC_KEY_SIZE, '\0');
    // A missing file is reported as FileNotExist, distinct from the DataCorrupt raised for damaged
    // content.
    EXPECT_THROW(PublicKeyReader(dir.path()).getPublicKey(key.data()), ex::FileNotExist);

    PublicKeyWriter(dir.path()).writePublicKey(salt.data(), publicKey.data());
    const std::string image = readFile(keyPath);
    // Byte 70 lies behind the 64-byte header, so the data CRC catches it, while byte 20 is caught
    // by the header CRC. Cutting to 100 bytes leaves 100 - 64 = 36 data bytes, the number in the
    // message. XOR with 1 always changes the byte.
    const std::vector<Damage> damages = {
        {"salt byte changed", image.substr(0, 70) + char(image[70] ^ 1) + image.substr(71),
         " invalid public key data CRC["},
        {"100 bytes", image.substr(0, 100), " invalid public key length, read ret[36]"},
        {"header byte changed", image.substr(0, 20) + char(image[20] ^ 1) + image.substr(21), " Invalid header crc"},
    };
    expectDamageRefused(keyPath, damages, [&] { PublicKeyReader(dir.path()).getPublicKey(key.data()); });
}

TEST_F(PublicKeyFileTest, EveryPrivateKeyWriteGetsItsOwnTag)
{
    const std::string path = dir / "@data/encrypt/private.key";
    const std::string ctrKey = orvik::randomBlob(AES256_KEY_SIZE);
    const auto privateKey = std::make_shared<DecryptKey>(orvik::randomBlob(ECC_PRIVATE_KEY_SIZE));

    const std::string firstTag = encryptPrivateKeyToFile(path, ctrKey.data(), privateKey);
    const std::string image = readFile(path);
    // Same path, key and private key as before, so a differing tag can only come from the write
    // itself.
    const std::string secondTag = encryptPrivateKeyToFile(path, ctrKey.data(), privateKey);
    EXPECT_EQ(image.size(), 112u);
    EXPECT_EQ(image.substr(0, 4), "ePKY");
    // The raw private key must not appear anywhere in the file.
    EXPECT_EQ(image.find(std::string(privateKey->key(), privateKey->keySize())), std::string::npos);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_NE(firstTag, secondTag);
    for (const std::string& tag : {firstTag, secondTag}) {
        EXPECT_EQ(tag.size(), 32u);
        EXPECT_EQ(tag.find_first_not_of("0123456789abcdef"), std::string::npos) << tag;
    }

    const PrivateKeyPtr read = decryptPrivateKeyFromFile(path, ctrKey.data(), secondTag);
    EXPECT_EQ(std::string(read->key(), read->keySize()), std::string(privateKey->key(), privateKey->keySize()));
    // The file exists, but the first tag belongs to the overwritten content. The reader reports
    // this as FileNotExist and names the obsolete tag.
    const std::string obsolete = errorText([&] { decryptPrivateKeyFromFile(path, ctrKey.data(), firstTag); });
    EXPECT_TRUE(obsolete.starts_with("orvik::exception::FileNotExist: ")) << obsolete;
    EXPECT_TRUE(obsolete.ends_with(" key [" + firstTag + "] is obsolete")) << obsolete;
}

TEST_F(PublicKeyFileTest, DamagedPrivateKeyFilesAndOtherKeySizesAreRefused)
{
    const std::string path = dir / "@data/encrypt/private.key";
    const std::string ctrKey = orvik::randomBlob(AES256_KEY_SIZE);
    const std::string tag =
        encryptPrivateKeyToFile(path, ctrKey.data(), std::make_shared<DecryptKey>(orvik::randomBlob(32)));
    const std::string image = readFile(path);
    const std::vector<Damage> damages = {
        {"key byte changed", image.substr(0, 100) + char(image[100] ^ 1) + image.substr(101),
         " invalid enc private key data CRC["},
        {"100 bytes", image.substr(0, 100), " invalid data size, read ret [36]"},
    };
    expectDamageRefused(path, damages, [&] { decryptPrivateKeyFromFile(path, ctrKey.data(), tag); });

    // One byte below and one above the accepted length of 32.
    for (const size_t size : {size_t{31}, size_t{33}}) {
        EXPECT_THROW(encryptPrivateKeyToFile(path, ctrKey.data(), std::make_shared<DecryptKey>(std::string(size, 'k'))),
                     ex::InvalidArgument);
    }
    EXPECT_THROW(encryptPrivateKeyToFile(path, ctrKey.data(), nullptr), ex::InvalidArgument);
    // The helper above left its last damaged content in the file, so the index here must name the
    // last entry of damages.
    EXPECT_EQ(readFile(path), damages[1].content) << "a refused write leaves the file as it was";
}
