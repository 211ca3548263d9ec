/*
 * Tests AES-256-GCM sealing and opening, the helper that reads OpenSSL's error queue, and the
 * equality and traits of the check result types. Keys, IVs and messages come from fixed seeds, so
 * a failure repeats with the same bytes. The helpers turn owned buffers and hex text into vectors
 * that gtest can compare and print. The tests share no data; only the error queue outlives a test,
 * and the one that reads it clears it first.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check/check_info.h"
#include "orvik/crypto/aes_gcm.h"
#include "orvik/exception/exception"

namespace {

using orvik::crypto::aes256GcmDecrypt;
using orvik::crypto::aes256GcmEncrypt;
using orvik::crypto::AES_GCM_IV_LEN;
using orvik::crypto::AES_GCM_KEY_LEN;
using orvik::crypto::AES_GCM_TAG_LEN;

using Key = std::array<uint8_t, AES_GCM_KEY_LEN>;
using Iv = std::array<uint8_t, AES_GCM_IV_LEN>;

std::vector<uint8_t> randomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    // The distribution works on int because the standard does not allow it for 8-bit types; the
    // range keeps the cast below lossless.
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> out(n);
    for (auto& b : out) {
        b = static_cast<uint8_t>(byte(gen));
    }
    return out;
}

template <size_t N> std::array<uint8_t, N> randomArray(unsigned seed)
{
    std::array<uint8_t, N> out{};
    const auto bytes = randomBytes(N, seed);
    std::memcpy(out.data(), bytes.data(), N);
    return out;
}

// Takes two digits per byte, so "cea7" gives 0xce and 0xa7; the text needs an even number of
// digits.
std::vector<uint8_t> fromHex(const std::string& hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Copies the bytes, so a temporary can be passed and its buffer released afterwards.
std::vector<uint8_t> toVector(const orvik::crypto::OwnedBytes& bytes)
{
    return {bytes.first.get(), bytes.first.get() + bytes.second};
}

TEST(AesGcmTest, RoundTripKeepsDataAndAddsOneTag)
{
    // Key and IV use different seeds; with the same one the IV would repeat the first bytes of the
    // key.
    const Key key = randomArray<AES_GCM_KEY_LEN>(1);
    const Iv iv = randomArray<AES_GCM_IV_LEN>(2);
    // The lengths surround the 16-byte AES block (15, 16, 17) and include long messages, one of
    // which is not a multiple of 16.
    for (size_t len : {size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4096}, size_t{100003}}) {
        SCOPED_TRACE(len);
        const auto plain = randomBytes(len, static_cast<unsigned>(len));
        const auto sealed = aes256GcmEncrypt(plain.data(), plain.size(), key.data(), iv);
        // GCM needs no padding, so the output grows by exactly the tag. This is an ASSERT because
        // the comparison below reads len bytes from the result.
        ASSERT_EQ(sealed.second, len + AES_GCM_TAG_LEN);
        // A single byte could encrypt to itself by chance, but the fixed seeds make the outcome
        // the same on each run.
        EXPECT_NE(0, std::memcmp(sealed.first.get(), plain.data(), len));

        const auto opened = aes256GcmDecrypt(sealed.first.get(), sealed.second, key.data(), iv);
        EXPECT_EQ(toVector(opened), plain);
    }
}

TEST(AesGcmTest, MatchesPublishedVectors)
{
    const Key zeroKey{};
    const Iv zeroIv{};
    const std::vector<uint8_t> zeroBlock(16, 0);
    const auto sealed = aes256GcmEncrypt(zeroBlock.data(), zeroBlock.size(), zeroKey.data(), zeroIv);
    // The expected value is 32 bytes, the 16 of ciphertext followed by the tag, so it fixes the
    // layout as well as the cipher.
    EXPECT_EQ(toVector(sealed), fromHex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"));

    // A lone tag opens only when it is the tag of the empty message under this key and IV.
    const auto emptyTag = fromHex("530f8afbc74536b9a963b4f1c4cb738b");
    const auto opened = aes256GcmDecrypt(emptyTag.data(), emptyTag.size(), zeroKey.data(), zeroIv);
    EXPECT_EQ(opened.second, 0u);
    auto otherTag = emptyTag;
    // One flipped bit is enough: the tag must match completely even when there is no message to
    // protect.
    otherTag[0] ^= 1;
    EXPECT_THROW(aes256GcmDecrypt(otherTag.data(), otherTag.size(), zeroKey.data(), zeroIv),
                 orvik::exception::Exception);
}

TEST(AesGcmTest, RefusesEveryAlteredByteOtherKeyAndOtherIv)
{
    const Key key = randomArray<AES_GCM_KEY_LEN>(3);
    const Iv iv = randomArray<AES_GCM_IV_LEN>(4);
    const auto plain = randomBytes(40, 5);
    const auto sealed = toVector(aes256GcmEncrypt(plain.data(), plain.size(), key.data(), iv));

    // Checks more than the fact of a throw: the name must be that of the base class, not a derived
    // one, and the text must point to the final step, where OpenSSL compares the tag. ADD_FAILURE
    // records the failure without throwing, so the handler does not catch it.
    const auto expectRefused = [](const std::vector<uint8_t>& data, const Key& k, const Iv& i) {
        try {
            aes256GcmDecrypt(data.data(), data.size(), k.data(), i);
            ADD_FAILURE() << "decryption accepted altered input";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), orvik::exception::Exception::_ExceptionName);
            EXPECT_NE(std::string(e.what()).find("Error: EVP_DecryptFinal_ex ["), std::string::npos) << e.what();
        }
    };
    // Covers all 56 positions, 40 of ciphertext and 16 of tag, flipping the top bit of one byte at
    // a time in a fresh copy.
    for (size_t pos = 0; pos < sealed.size(); ++pos) {
        SCOPED_TRACE(pos);
        auto altered = sealed;
        altered[pos] ^= 0x80;
        expectRefused(altered, key, iv);
    }
    Key otherKey = key;
    // Changes the last of the 32 key bytes, so an implementation that used only part of the key
    // would fail here.
    otherKey[31] ^= 1;
    expectRefused(sealed, otherKey, iv);
    Iv otherIv = iv;
    otherIv[0] ^= 1;
    expectRefused(sealed, key, otherIv);
}

TEST(AesGcmTest, RejectsBadArguments)
{
    const Key key = randomArray<AES_GCM_KEY_LEN>(6);
    const Iv iv{};
    const std::vector<uint8_t> data(15, 7);

    // One byte short of a tag. Written as try and catch because the message is checked too: it
    // must report the length received.
    try {
        aes256GcmDecrypt(data.data(), data.size(), key.data(), iv);
        FAIL() << "15 bytes cannot hold a tag";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find("cipherTextLen[15]"), std::string::npos) << e.what();
    }
    // A length of 16 can hold a tag, so the null pointer alone is the reason for refusal here and
    // in the next line.
    EXPECT_THROW(aes256GcmDecrypt(data.data(), 16, nullptr, iv), orvik::exception::InvalidArgument);
    EXPECT_THROW(aes256GcmDecrypt(nullptr, 16, key.data(), iv), orvik::exception::InvalidArgument);

    // Encrypting an empty message is refused, although decrypting a lone tag, as tested above, is
    // accepted.
    EXPECT_THROW(aes256GcmEncrypt(data.data(), 0, key.data(), iv), orvik::exception::InvalidArgument);
    EXPECT_THROW(aes256GcmEncrypt(nullptr, 4, key.data(), iv), orvik::exception::InvalidArgument);
    try {
        aes256GcmEncrypt(data.data(), data.size(), nullptr, iv);
        FAIL() << "a null key must be refused";
    } catch (const orvik::exception::InvalidArgument& e) {
        // "(nil)" is how glibc prints a null pointer with %p, so this text depends on that
        // library.
        EXPECT_NE(std::string(e.what()).find("plainLen[15], key[(nil)]"), std::string::npos) << e.what();
    }
}

TEST(AesGcmTest, SslErrorTakesTheOldestQueuedError)
{
    // OpenSSL keeps the error queue per thread; an entry left by an earlier test would be returned
    // before the two raised here.
    ERR_clear_error();
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_EVP, EVP_R_INVALID_KEY_LENGTH);
    // Each getSSLError call removes one entry, oldest first, so the second call sees the second
    // error and the queue ends up empty.
    EXPECT_NE(orvik::crypto::getSSLError().find("bad decrypt"), std::string::npos);
    EXPECT_NE(orvik::crypto::getSSLError().find("invalid key length"), std::string::npos);
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(CheckInfoTest, EqualityFollowsStatusAndDetail)
{
    Json::Value detail;
    detail["file"] = "a";
    detail["blocks"] = 3;
    Json::Value sameDetail;
    // Same members in the opposite order: jsoncpp keeps them sorted by name, so the order of
    // insertion must not matter.
    sameDetail["blocks"] = 3;
    sameDetail["file"] = "a";
    Json::Value otherDetail = detail;
    otherDetail["blocks"] = 4;

    const orvik::CheckInfo healthy{orvik::CheckStatus::Healthy, detail};
    // The extra parentheses keep the commas inside the braces from being read as separators of
    // macro arguments.
    EXPECT_EQ(healthy, (orvik::CheckInfo{orvik::CheckStatus::Healthy, sameDetail}));
    EXPECT_NE(healthy, (orvik::CheckInfo{orvik::CheckStatus::Healthy, otherDetail}));
    EXPECT_NE(healthy, (orvik::CheckInfo{orvik::CheckStatus::Corrupt, detail}));
    // With null details on both sides, only the status can make the two differ.
    EXPECT_NE((orvik::CheckInfo{orvik::CheckStatus::Healthy, Json::Value()}),
              (orvik::CheckInfo{orvik::CheckStatus::Corrupt, Json::Value()}));
}

TEST(CheckInfoTest, TraitsListEveryStatusWithItsName)
{
    using Traits = orvik::CheckStatus_traits;
    // An ASSERT, because the lines below index both arrays up to this size.
    ASSERT_EQ(Traits::size, 2u);
    EXPECT_EQ(Traits::values[0], orvik::CheckStatus::Healthy);
    EXPECT_EQ(Traits::values[1], orvik::CheckStatus::Corrupt);
    EXPECT_EQ(Traits::names[0], "Healthy");
    EXPECT_EQ(Traits::names[1], "Corrupt");
    for (size_t i = 0; i < Traits::size; ++i) {
        // The values must run from 0 without gaps, so that a status can serve as its own index
        // into the arrays.
        EXPECT_EQ(static_cast<size_t>(Traits::values[i]), i);
    }
}

} // namespace
