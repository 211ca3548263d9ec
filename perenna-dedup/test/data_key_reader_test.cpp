/*
 * Takes random data keys through RSA wrapping and a commit to a repository, then reads them back
 * two ways: DataKeyReader unwraps them with the private key, and EncDataKeyReader returns them
 * still wrapped. One key pair, made on first use, serves all the tests. The last test covers
 * refusals: no private key, an unused slot, an absent file and a truncated one.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "orvik/random.h"
#include "repository/data_key_reader.h"
#include "repository/enc_data_key_reader.h"
#include "support/data_key_test_support.h"
#include "support/local_io.h"
#include "zelmdedup-engine/io_helper/io_helper.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_rsa.h"

namespace {

using namespace DedupEngine;
using data_key_test::KeyRepo;
namespace engine_error = orvik::exception::DedupEngine;

struct PemPair {
    std::string privatePem;
    std::string publicPem;
};

std::string pemOf(EVP_PKEY* key, bool privatePart)
{
    const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    const int written = privatePart ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                                    : PEM_write_bio_PUBKEY(bio.get(), key);
    EXPECT_EQ(written, 1);
    char* data = nullptr;
    // The memory returned here belongs to the BIO, so the bytes are copied into the string before
    // the BIO is freed on return.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// One RSA-4096 pair per test process, made at run time: its ciphertexts are ENC_DATA_KEY_SIZE bytes.
const PemPair& repositoryKeyPair()
{
    // The static is set up once, so the slow key generation is not repeated and both PEM texts
    // come from the same key. After a failure the empty pair stays.
    static const PemPair pair = [] {
        const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(4096), &EVP_PKEY_free);
        if (!key) {
            ADD_FAILURE() << "RSA key generation failed";
            return PemPair{};
        }
        return PemPair{pemOf(key.get(), true), pemOf(key.get(), false)};
    }();
    return pair;
}

struct WrappedKeys {
    std::vector<std::string> plain;
    EncDataKeyList wrapped;
};

// Data keys `first`..`last` wrapped with the repository's public key and committed.
WrappedKeys commitWrappedKeys(KeyRepo& repo, uint64_t first, uint64_t last)
{
    // `last` is included. plain is indexed by id - first, so plain[id] in the tests holds only
    // because they start at 0.
    WrappedKeys keys;
    for (uint64_t id = first; id <= last; ++id) {
        keys.plain.push_back(orvik::randomBlob(32));
        keys.wrapped.emplace_back(id, RSAEncrypt(keys.plain.back(), repositoryKeyPair().publicPem, false));
    }
    repo.commitKeys(keys.wrapped);
    return keys;
}

PrivateKeyPtr privateKey()
{
    return std::make_shared<DecryptKey>(repositoryKeyPair().privatePem);
}

std::string bytesOf(const DecryptKey& key)
{
    return std::string(key.key(), key.keySize());
}

TEST(DataKeyReaderTest, CommittedKeysComeBackThroughBothReaders)
{
    KeyRepo repo;
    // Ids 0 to 127 fill file 0 and 128 to 200 go to file 1, so both readers must cross a file
    // boundary.
    const WrappedKeys keys = commitWrappedKeys(repo, 0, 200);

    DataKeyReader reader(repo.root, privateKey());
    for (uint64_t id = 0; id <= 200; ++id) {
        ASSERT_EQ(bytesOf(reader.getKey(id)), keys.plain[id]) << id;
    }

    std::list<uint64_t> ids;
    for (const DataKeyInfo& key : keys.wrapped) {
        ids.push_back(key.id);
    }
    EXPECT_EQ(EncDataKeyReader(repo.root, localIo()).getEncKeys(ids), keys.wrapped);
}

TEST(DataKeyReaderTest, ServesKeysOfTwoFilesAlternatelyAndCachesThem)
{
    KeyRepo repo;
    const WrappedKeys keys = commitWrappedKeys(repo, 0, 130);
    DataKeyReader reader(repo.root, privateKey());
    // This order visits files 0, 1, 0, 1, 1, so the reader must go back to a file it has left.
    for (const uint64_t id : {126, 128, 127, 129, 130}) {
        EXPECT_EQ(bytesOf(reader.getKey(id)), keys.plain[id]) << id;
    }
    // Equal addresses mean that the second call returns the stored object and does not unwrap the
    // key again.
    EXPECT_EQ(&reader.getKey(127), &reader.getKey(127));
}

TEST(DataKeyReaderTest, RefusesKeysThatCannotBeUnwrapped)
{
    EXPECT_THROW(DataKeyReader("/nonexistent", nullptr), engine_error::DedupException);

    KeyRepo repo;
    commitWrappedKeys(repo, 0, 2);
    DataKeyReader reader(repo.root, privateKey());
    // An unused slot reads as zeros, which do not unwrap.
    EXPECT_THROW(reader.getKey(3), engine_error::CryptoFail);
    EXPECT_THROW(reader.getKey(128), orvik::exception::FileNotExist);

    // A cut key file is refused instead of being mapped beyond its end.
    ASSERT_EQ(::truncate(repo.keyFile(0).c_str(), 3 * ENC_DATA_KEY_SIZE), 0);
    // A new reader meets the file only after the cut, while the one above has already read from
    // it. Key 1 still lies within the three keys left, so the refusal is about the file's length.
    EXPECT_THROW(DataKeyReader(repo.root, privateKey()).getKey(1), orvik::exception::InvalidArgument);
}

} // namespace
