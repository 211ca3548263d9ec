/*
 * Checks the engine's cryptographic helpers: key pairs derived from a password, sealed boxes,
 * PBKDF2, AES-256 in CTR, CBC and GCM mode, and RSA with OAEP padding. Published vectors or a
 * direct OpenSSL call pin some results, because a round trip alone would also pass if both
 * directions shared a mistake. Other checks cover refused arguments, wrong keys and altered data,
 * in places down to the error text. Some helpers write through bare pointers, so the tests size
 * those output buffers beforehand; others return an OwnedBuffer, a pointer with its length.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/random.h"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/util/crypto_util.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_rsa.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace dedup = orvik::exception::DedupEngine;

namespace {

// Copies by the stored length and not up to a terminator, because cipher bytes may include zeros.
std::string bufferText(const OwnedBuffer& buffer)
{
    return std::string(buffer.first.get(), buffer.second);
}

std::string hex(const std::string& hexText)
{
    return orvik::hexToBlob(hexText);
}

// Both strings start at full size because genECCKeyPair writes through data() and cannot grow
// them.
struct KeyPair {
    std::string publicKey = std::string(ECC_PUBLIC_KEY_SIZE, '\0');
    std::string privateKey = std::string(ECC_PRIVATE_KEY_SIZE, '\0');
};

KeyPair derive(const std::string& password, const std::string& salt)
{
    KeyPair pair;
    genECCKeyPair(password, salt.data(), pair.publicKey.data(), pair.privateKey.data());
    return pair;
}

const std::string kSalt = "0123456789abcdef";

} // namespace

// Derivation has no random part: equal inputs give an equal pair. This is what lets verifyPassword
// check a password with nothing but the salt and the public key.
TEST(EccKeyPairTest, PasswordAndSaltDetermineThePairAndTheChecksUseIt)
{
    const KeyPair pair = derive("correct horse", kSalt);
    const KeyPair again = derive("correct horse", kSalt);
    EXPECT_EQ(again.publicKey, pair.publicKey);
    EXPECT_EQ(again.privateKey, pair.privateKey);
    EXPECT_NE(derive("correct horse", "fedcba9876543210").publicKey, pair.publicKey);
    EXPECT_THROW(derive("", kSalt), ex::InvalidArgument);

    std::string privateKey(ECC_PRIVATE_KEY_SIZE, '\0');
    verifyPassword("correct horse", kSalt.data(), pair.publicKey.data(), privateKey.data());
    EXPECT_EQ(privateKey, pair.privateKey);
    try {
        // privateKey still holds the right key from the call above, so the check for zeros proves
        // that a failed call clears the buffer and does not merely leave it unwritten.
        verifyPassword("wrong horse", kSalt.data(), pair.publicKey.data(), privateKey.data());
        ADD_FAILURE() << "a wrong password passed";
    } catch (const ex::VerifyFail& e) {
        // Code 1 marks a wrong password and code 2, further down, a wrong private key, so a caller
        // can tell the two VerifyFail cases apart without the text.
        EXPECT_EQ(e.getErrorCode(), 1);
        EXPECT_TRUE(std::string(e.what()).ends_with(" Invalid password")) << e.what();
        EXPECT_EQ(privateKey, std::string(ECC_PRIVATE_KEY_SIZE, '\0')) << "the wrong key must not be left behind";
    }

    EXPECT_NO_THROW(verifyPrivateKey(pair.publicKey.data(), pair.privateKey.data()));
    const std::string foreign = orvik::randomBlob(ECC_PRIVATE_KEY_SIZE);
    try {
        verifyPrivateKey(pair.publicKey.data(), foreign.data());
        ADD_FAILURE() << "a foreign private key passed";
    } catch (const ex::VerifyFail& e) {
        EXPECT_EQ(e.getErrorCode(), 2);
        EXPECT_TRUE(std::string(e.what()).ends_with(" Invalid private key")) << e.what();
    }
    EXPECT_THROW(verifyPrivateKey(pair.publicKey.data(), nullptr), ex::InvalidArgument);
}

class SealedBoxTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        recipient = derive("recipient", kSalt);
        other = derive("other", kSalt);
    }
    static KeyPair recipient;
    static KeyPair other;
};
KeyPair SealedBoxTest::recipient;
KeyPair SealedBoxTest::other;

TEST_F(SealedBoxTest, OpensOnlyWithTheRecipientsPairAndUnalteredData)
{
    const std::string plain = orvik::randomBlob(32);
    // A box is longer than its content by ECC_SEAL_OVERHEAD, and the output buffer needs that size
    // before the call.
    std::string sealed(plain.size() + ECC_SEAL_OVERHEAD, '\0');
    ECCEncrypt(plain.data(), plain.size(), recipient.publicKey.data(), sealed.data());

    std::string opened(plain.size(), '\0');
    ECCDecrypt(sealed.data(), sealed.size(), recipient.publicKey.data(), recipient.privateKey.data(), opened.data());
    EXPECT_EQ(opened, plain);

    std::string second(sealed.size(), '\0');
    ECCEncrypt(plain.data(), plain.size(), recipient.publicKey.data(), second.data());
    EXPECT_NE(second, sealed) << "every box has its own ephemeral key";

    EXPECT_THROW(
        ECCDecrypt(sealed.data(), sealed.size(), other.publicKey.data(), other.privateKey.data(), opened.data()),
        dedup::CryptoFail);
    std::string altered = sealed;
    altered[40] ^= 1;
    EXPECT_THROW(ECCDecrypt(altered.data(), altered.size(), recipient.publicKey.data(), recipient.privateKey.data(),
                            opened.data()),
                 dedup::CryptoFail);
}

TEST(Pbkdf2Test, MatchesTheReferenceVectorAndRefusesEmptyInputs)
{
    // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1).
    const std::string expected = hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                                     "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    // 64 bytes take two 32-byte outputs of HMAC-SHA256 and 12 bytes only part of the first, so the
    // shorter key must be a prefix of the longer one.
    EXPECT_EQ(getKeyPbkdf2("passwd", "salt", 1, 64), expected);
    EXPECT_EQ(getKeyPbkdf2("passwd", "salt", 1, 12), expected.substr(0, 12));

    // In the expected text, salt and password show 1 when they are empty and 0 otherwise, never
    // their content; iteration and keySize show their values.
    const struct {
        std::string password;
        std::string salt;
        uint32_t iteration;
        uint32_t keySize;
        const char* fields;
    } refused[] = {
        {"pw", "", 1000, 32, "salt[1], password[0], iteration[1000], keySize[32]"},
        {"", "salt", 1000, 32, "salt[0], password[1], iteration[1000], keySize[32]"},
        {"pw", "salt", 0, 32, "salt[0], password[0], iteration[0], keySize[32]"},
        {"pw", "salt", 1000, 0, "salt[0], password[0], iteration[1000], keySize[0]"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.fields);
        expectError<ex::InvalidArgument>([&] { getKeyPbkdf2(c.password, c.salt, c.iteration, c.keySize); },
                                         std::string("Invalid parameters ") + c.fields);
    }
}

TEST(AesCtrTest, MatchesTheNistVectorAndRoundTripsInSteps)
{
    // NIST SP 800-38A, F.5.5 CTR-AES256.Encrypt.
    const std::string key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    // The counter block ends in ff, so the step to the second block carries into the next byte:
    // ...fdfeff becomes ...fdff00. The 64 bytes of plain text use four counter values.
    const std::string iv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const std::string plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                                  "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher = hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
                                   "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6");
    EXPECT_EQ(bufferText(aes256CtrEncrypt(plain.data(), plain.size(), key.data(), iv.data())), cipher);
    std::string inPlace = plain;
    aes256CtrEncryptInPlace(inPlace.data(), inPlace.size(), key.data(), iv.data());
    EXPECT_EQ(inPlace, cipher);
    std::string decrypted(cipher.size(), '\0');
    aes256CtrDecrypt(cipher.data(), cipher.size(), key.data(), iv.data(), decrypted.data());
    EXPECT_EQ(decrypted, plain);

    // More than one step of 8192 bytes.
    const std::string large = orvik::randomBlob(8193);
    const OwnedBuffer encrypted = aes256CtrEncrypt(large.data(), large.size(), key.data(), iv.data());
    ASSERT_EQ(encrypted.second, large.size());
    // In CTR mode the first 64 cipher bytes depend only on key, IV and the first 64 plain bytes,
    // so a short call of its own must give the same start. The round trip below also covers the
    // second step, whose single byte opens the 513th block.
    EXPECT_EQ(bufferText(encrypted).substr(0, cipher.size()),
              bufferText(aes256CtrEncrypt(large.data(), cipher.size(), key.data(), iv.data())));
    std::string back(large.size(), '\0');
    aes256CtrDecrypt(encrypted.first.get(), encrypted.second, key.data(), iv.data(), back.data());
    EXPECT_EQ(back, large);

    // A length of 0 is an error and not an empty result, and so are null data and a null key.
    EXPECT_THROW(aes256CtrEncrypt(large.data(), 0, key.data(), iv.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrEncrypt(nullptr, 16, key.data(), iv.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrEncrypt(large.data(), 16, nullptr, iv.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrDecrypt(large.data(), 0, key.data(), iv.data(), back.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrDecrypt(large.data(), 16, nullptr, iv.data(), back.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrEncryptInPlace(back.data(), 0, key.data(), iv.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CtrEncryptInPlace(nullptr, 16, key.data(), iv.data()), ex::InvalidArgument);
}

// Decryption and in-place encryption keep one context per thread: a run of messages under changing
// keys and IVs, with lengths that end inside a block, must not carry any counter state from one
// message to the next.
TEST(AesCtrTest, ReusedContextsStartEveryMessageAfresh)
{
    // The default initialisers draw a new key and IV for each message, so state left over from
    // another message would give a wrong result.
    struct Message {
        std::string key = orvik::randomBlob(AES256_KEY_SIZE);
        std::string iv = orvik::randomBlob(AES_IV_SIZE);
        std::string plain;
        std::string cipher;
    };
    std::vector<Message> messages;
    // The lengths mix partial and whole blocks: 1000 = 62 * 16 + 8, 5 and 17 end inside a block,
    // while 4096 is exactly 256 blocks.
    for (size_t length : {1000u, 5u, 4096u, 17u, 4096u}) {
        Message m;
        m.plain = orvik::randomBlob(length);
        m.cipher = bufferText(aes256CtrEncrypt(m.plain.data(), length, m.key.data(), m.iv.data()));
        messages.push_back(std::move(m));
    }
    // Repeated rounds also make the first message follow the last one. Decryption and in-place
    // encryption alternate, so a leftover of either would show in the next message.
    const auto decryptAll = [&messages] {
        for (int round = 0; round < 50; ++round) {
            for (const Message& m : messages) {
                std::string out(m.cipher.size(), '\0');
                aes256CtrDecrypt(m.cipher.data(), m.cipher.size(), m.key.data(), m.iv.data(), out.data());
                std::string encrypted = m.plain;
                aes256CtrEncryptInPlace(encrypted.data(), encrypted.size(), m.key.data(), m.iv.data());
                if (out != m.plain || encrypted != m.cipher) {
                    return false;
                }
            }
        }
        return true;
    };
    bool otherThread = false;
    // Both threads work on the same messages, which neither of them changes. otherThread is read
    // only after join, so it needs no atomic.
    std::thread worker([&] { otherThread = decryptAll(); });
    EXPECT_TRUE(decryptAll());
    worker.join();
    EXPECT_TRUE(otherThread);
}

// The keyed encryptor keeps its key schedule and changes only the counter block: each message, whatever
// the length of the one before (ending inside a block or spanning steps), gives what a fresh context
// gives, the NIST vector included.
TEST(AesCtrTest, KeyedEncryptorStartsEveryMessageFromItsOwnCounterBlock)
{
    const std::string key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string nistIv = hex("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
    const std::string nistPlain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string nistCipher = hex("601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5");
    Aes256CtrKeyedEncryptor encryptor(key.data());
    // One encryptor serves all these lengths: 5 and 17 stop inside a block, and 8193 goes one byte
    // past a step.
    for (size_t length : {5u, 4096u, 17u, 8193u, 1u, 4096u}) {
        SCOPED_TRACE(length);
        const std::string iv = orvik::randomBlob(AES_IV_SIZE);
        const std::string plain = orvik::randomBlob(length);
        std::string encrypted = plain;
        encryptor.encryptInPlace(encrypted.data(), encrypted.size(), iv.data());
        // A one-shot call is the reference for the random data. The NIST vector that follows each
        // random message would fail if the counter simply ran on.
        EXPECT_EQ(encrypted, bufferText(aes256CtrEncrypt(plain.data(), length, key.data(), iv.data())));
        std::string nist = nistPlain;
        encryptor.encryptInPlace(nist.data(), nist.size(), nistIv.data());
        EXPECT_EQ(nist, nistCipher);
    }
    std::string empty;
    EXPECT_THROW(encryptor.encryptInPlace(empty.data(), 0, nistIv.data()), ex::InvalidArgument);
    EXPECT_THROW(Aes256CtrKeyedEncryptor(nullptr), ex::InvalidArgument);
}

TEST(AesCbcTest, PadsToWholeBlocksAndRefusesAWrongKey)
{
    const std::string key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const std::string iv = hex("000102030405060708090a0b0c0d0e0f");
    // Padding adds 1 to 16 bytes, so n plain bytes give (n / 16 + 1) * 16 cipher bytes in whole
    // division: 15 gives 16, 16 gives 32, and 8192 and 8193 both give 8208.
    const struct {
        size_t plainLength;
        size_t cipherLength;
    } cases[] = {{15, 16}, {16, 32}, {8192, 8208}, {8193, 8208}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plainLength);
        const std::string plain = orvik::randomBlob(c.plainLength);
        const OwnedBuffer cipher = aes256CbcEncrypt(plain.data(), plain.size(), key.data(), iv.data());
        ASSERT_EQ(cipher.second, c.cipherLength);
        EXPECT_EQ(bufferText(aes256CbcDecrypt(cipher.first.get(), cipher.second, key.data(), iv.data())), plain);
    }

    // CBC carries no tag, so a wrong key shows only as bad padding at the end. A random wrong key
    // would hit valid padding about once in 256 tries; with plain text, keys and IV fixed, the
    // result is the same on each run.
    const std::string plain(16, 'p');
    const OwnedBuffer cipher = aes256CbcEncrypt(plain.data(), plain.size(), key.data(), iv.data());
    const std::string wrongKey(AES256_KEY_SIZE, 'k');
    expectError<dedup::DedupException>(
        [&] { aes256CbcDecrypt(cipher.first.get(), cipher.second, wrongKey.data(), iv.data()); },
        " EVP_DecryptFinal_ex");
    EXPECT_THROW(aes256CbcEncrypt(plain.data(), 0, key.data(), iv.data()), ex::InvalidArgument);
    EXPECT_THROW(aes256CbcDecrypt(nullptr, 16, key.data(), iv.data()), ex::InvalidArgument);
}

TEST(AesGcmTest, RoundTripsAndReportsATagMismatchAsEngineError)
{
    const std::string key = orvik::randomBlob(AES256_KEY_SIZE);
    const std::string nonce = orvik::randomBlob(GCM_NONCE_SIZE);
    const std::string plain = "data key bytes";
    // The tag follows the cipher text, which is as long as the plain text: 14 bytes become 14 +
    // GCM_TAG_SIZE. The change to the last byte below therefore hits the tag.
    const std::string sealed = bufferText(aes256GcmEncrypt(plain.data(), plain.size(), key.data(), nonce.data()));
    ASSERT_EQ(sealed.size(), plain.size() + GCM_TAG_SIZE);
    EXPECT_EQ(bufferText(aes256GcmDecrypt(sealed.data(), sealed.size(), key.data(), nonce.data())), plain);

    std::string altered = sealed;
    altered.back() ^= 1;
    try {
        aes256GcmDecrypt(altered.data(), altered.size(), key.data(), nonce.data());
        ADD_FAILURE() << "an altered tag passed";
    } catch (const dedup::DedupException& e) {
        EXPECT_NE(std::string(e.what()).find(" Failed to decrypt with AES256 GCM: "), std::string::npos) << e.what();
    }
}

namespace {

// A fresh RSA key pair as PEM texts (PKCS #8 private key, SubjectPublicKeyInfo public key).
struct RsaPem {
    std::string privatePem;
    std::string publicPem;
};

std::string bioText(BIO* bio)
{
    char* data = nullptr;
    // data points into memory that the BIO owns, so the text has to be copied out before BIO_free.
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(length));
}

RsaPem makeRsaPem(unsigned int bits)
{
    EVP_PKEY* key = EVP_RSA_gen(bits);
    BIO* privateBio = BIO_new(BIO_s_mem());
    BIO* publicBio = BIO_new(BIO_s_mem());
    // With no cipher and no passphrase given, the private key is written unencrypted and can be
    // decoded as it stands.
    PEM_write_bio_PrivateKey(privateBio, key, nullptr, nullptr, 0, nullptr, nullptr);
    PEM_write_bio_PUBKEY(publicBio, key);
    RsaPem pem{bioText(privateBio), bioText(publicBio)};
    BIO_free(privateBio);
    BIO_free(publicBio);
    EVP_PKEY_free(key);
    return pem;
}

// OAEP with SHA-256 for both digests, done by OpenSSL directly.
std::string opensslEncryptOaepSha256(const std::string& publicPem, const std::string& plain)
{
    // The BIO reads publicPem in place without copying it, so the string has to outlive the BIO.
    BIO* bio = BIO_new_mem_buf(publicPem.data(), static_cast<int>(publicPem.size()));
    EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // The operation has to be initialised before its padding and digests can be set. OAEP and MGF1
    // each have a digest setting of their own.
    EVP_PKEY_encrypt_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
    EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
    EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
    size_t length = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
    // Without an output buffer the call only reports the largest size needed. The second call
    // writes the data and sets the actual length.
    EVP_PKEY_encrypt(ctx, nullptr, &length, in, plain.size());
    std::string cipher(length, '\0');
    EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &length, in, plain.size());
    cipher.resize(length);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);
    BIO_free(bio);
    return cipher;
}

} // namespace

class RsaOaepTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pem = makeRsaPem(2048); }
    static RsaPem pem;
};
RsaPem RsaOaepTest::pem;

TEST_F(RsaOaepTest, RoundTripsWithEitherDigestAndRefusesAMismatch)
{
    const std::string plain = orvik::randomBlob(32);
    for (const bool useSHA256 : {false, true}) {
        SCOPED_TRACE(useSHA256);
        const std::string cipher = RSAEncrypt(plain, pem.publicPem, useSHA256);
        // RSA output is as long as the modulus, 2048 / 8 = 256 bytes, however short the plain text
        // is.
        EXPECT_EQ(cipher.size(), 256u);
        EXPECT_EQ(RSADecrypt(cipher, pem.privatePem, useSHA256), plain);
        // Both sides must use the same digest. With the other one the OAEP check fails, and the
        // caller gets an exception instead of wrong plain text.
        EXPECT_THROW(RSADecrypt(cipher, pem.privatePem, !useSHA256), dedup::CryptoFail);
    }
    // A round trip cannot show which digests are in use. This message, made with SHA-256 for both
    // OAEP and MGF1, ties useSHA256 = true to exactly that pair.
    EXPECT_EQ(RSADecrypt(opensslEncryptOaepSha256(pem.publicPem, plain), pem.privatePem, true), plain);
}

TEST_F(RsaOaepTest, KeysThatDoNotDecodeAreCryptoFailures)
{
    // The texts fail for different reasons: no PEM at all, a sound PEM that lacks the private
    // part, and a PEM cut off after 200 characters, before its end line.
    const struct {
        const char* name;
        std::string pem;
        uint16_t selection;
    } cases[] = {
        {"not PEM", "garbage", ScopedRSA::SelectPublicKey},
        {"public key where a private one is needed", pem.publicPem, ScopedRSA::SelectPrivateKey},
        {"truncated private key", pem.privatePem.substr(0, 200), ScopedRSA::SelectPrivateKey},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            ScopedRSA rsa(c.pem, c.selection);
            ADD_FAILURE() << "decoded";
        } catch (const dedup::CryptoFail& e) {
            EXPECT_NE(std::string(e.what()).find(" openssl decoding failure["), std::string::npos) << e.what();
        }
    }
    // OAEP with SHA-256 leaves room for 256 - 2 * 32 - 2 = 190 bytes under this key, so 256 bytes
    // cannot fit and must be refused.
    const std::string tooLong(256, 'x');
    EXPECT_THROW(RSAEncrypt(tooLong, pem.publicPem, true), dedup::CryptoFail);
}
