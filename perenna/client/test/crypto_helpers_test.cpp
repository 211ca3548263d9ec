// The service's crypto and encoding helpers against OpenSSL and Crypto++ called directly.
#include <crypto++/blowfish.h>
#include <crypto++/modes.h>
#include <crypto++/twofish.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <optional>
#include <set>

#include "palisor/testing/random_bytes.h"
#include "palisor/testing/temp_dir.h"
#include "perenna-client/base/crypto_helpers.h"

namespace {

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The pointer refers to the string's own storage, so it holds only while that string lives
// unchanged.
const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string opensslBase64(const std::string& data)
{
    // Base64 turns each started group of three bytes into four characters, and EVP_EncodeBlock
    // also writes a closing zero byte. Four bytes of data need 4 * 2 + 1 = 9 bytes of room; the
    // function returns 8, and the resize cuts the zero off.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes(data), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string opensslDigestHex(const EVP_MD* type, const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, type, nullptr);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    // The high half of each byte comes first, so the byte 0xd4 becomes "d4".
    for (unsigned i = 0; i < length; ++i) {
        hex += kDigits[digest[i] >> 4];
        hex += kDigits[digest[i] & 0xf];
    }
    return hex;
}

// AES-128-GCM decryption of a token (IV 12, ciphertext, tag 16) by OpenSSL alone; nullopt when the tag fails.
std::optional<std::string> opensslOpen(const std::string& key, const std::string& token)
{
    // The token must hold at least 28 bytes, 12 of IV and 16 of tag. With fewer, the subtraction
    // for the ciphertext length would wrap around.
    const std::string iv = token.substr(0, 12);
    const std::string ciphertext = token.substr(12, token.size() - 28);
    std::string tag = token.substr(token.size() - 16);
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    // The spare 16 bytes keep the buffer from being empty when the ciphertext is; the resize at
    // the end trims them.
    std::string plain(ciphertext.size() + 16, '\0');
    int length = 0;
    int finalLength = 0;
    // The order matters: the cipher is chosen first, then the IV length, and only then are key and
    // IV loaded, as the context must know the length before it reads the IV.
    EVP_DecryptInit_ex(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(context.get(), nullptr, nullptr, bytes(key), bytes(iv));
    EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(plain.data()), &length, bytes(ciphertext),
                      static_cast<int>(ciphertext.size()));
    // The expected tag has to be set before the final call, because that call does the comparison.
    // What DecryptUpdate wrote is unverified until then, which is why a failure returns no text at
    // all.
    EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(plain.data()) + length, &finalLength) !=
        1) {
        return std::nullopt;
    }
    plain.resize(static_cast<size_t>(length + finalLength));
    return plain;
}

// CFB needs no padding, so the output is as long as the input and can be sized beforehand. The IV
// must be one block long: 8 bytes for Blowfish, 16 for Twofish.
template <typename Cipher>
std::string cryptoppCfb(const std::string& key, const std::string& iv, const std::string& data, bool encrypt)
{
    std::string out(data.size(), '\0');
    const auto* k = reinterpret_cast<const CryptoPP::byte*>(key.data());
    const auto* v = reinterpret_cast<const CryptoPP::byte*>(iv.data());
    if (encrypt) {
        typename CryptoPP::CFB_Mode<Cipher>::Encryption mode(k, key.size(), v);
        mode.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()), bytes(data), data.size());
    } else {
        typename CryptoPP::CFB_Mode<Cipher>::Decryption mode(k, key.size(), v);
        mode.ProcessData(reinterpret_cast<CryptoPP::byte*>(out.data()), bytes(data), data.size());
    }
    return out;
}

const std::string kBlowfishKey("\x5c\x19\xe7\xa3", 4);
const std::string kTwofishKey("\xa4\xe0\xc7\x19\x2d\x5b\x3f\x86\xe1\x90\x7a\xc4\xb2\x5d\x3e\x68", 16);
// Sixteen characters, exactly the key size of AES-128.
const std::string kKey = "0123456789abcdef";

} // namespace

TEST(CryptoHelpersTest, DigestsMatchTheReferenceValues)
{
    EXPECT_EQ(md5Digest("", 0, true), "d41d8cd98f00b204e9800998ecf8427e"); // RFC 1321
    // The last argument picks the form: true gives 32 hex characters, false the 16 raw bytes that
    // can serve as an AES-128 key.
    EXPECT_EQ(md5Digest("abc", 3, false).size(), 16u);
    EXPECT_EQ(sha256Hex("{}"), opensslDigestHex(EVP_sha256(), "{}"));
    EXPECT_EQ(sha256Hex("{}"), "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

    palisor::testing::TempDir dir;
    // The 12305 bytes are no multiple of 4096, so reading in blocks of that size ends with a short
    // one of 17 bytes.
    const std::string content = palisor::testing::randomBytes(3 * 4096 + 17, 7);
    // The stream is a temporary, closed at the end of this statement, so the content is on file
    // before it is hashed.
    std::ofstream(dir / "file", std::ios::binary) << content;
    EXPECT_EQ(md5FileHex(dir / "file"), opensslDigestHex(EVP_md5(), content));
    EXPECT_EQ(md5FileHex(dir / "missing"), "");
}

TEST(CryptoHelpersTest, AesGcmTokenOpensWithOpensslAndRefusesTampering)
{
    for (const size_t size : {size_t{0}, size_t{1}, size_t{1024}, size_t{64 * 1024}}) {
        const std::string plain = palisor::testing::randomBytes(size, 7);
        std::string token;
        ASSERT_TRUE(aesGcmEncrypt(kKey, plain, token));
        ASSERT_EQ(token.size(), 12 + size + 16);
        // The IV is made of lowercase hex characters, not of arbitrary bytes.
        EXPECT_EQ(token.substr(0, 12).find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(opensslOpen(kKey, token), plain);

        // Starting from a non-empty string shows that the output is replaced and not appended to.
        std::string opened = "previous";
        ASSERT_TRUE(aesGcmDecrypt(kKey, token, opened));
        EXPECT_EQ(opened, plain);

        // The three positions change the IV, the first ciphertext byte and the last tag byte. For
        // the empty plaintext, position 12 is already the first byte of the tag.
        for (const size_t at : {size_t{0}, size_t{12}, token.size() - 1}) {
            std::string tampered = token;
            tampered[at] ^= 0x01;
            std::string out = "previous";
            EXPECT_FALSE(aesGcmDecrypt(kKey, tampered, out)) << at;
            EXPECT_EQ(out, "") << "unauthenticated plaintext handed out";
        }
    }
}

TEST(CryptoHelpersTest, AesGcmTokenLengthsAndKeys)
{
    std::string token;
    ASSERT_TRUE(aesGcmEncrypt(kKey, "", token));
    ASSERT_EQ(token.size(), 28u);
    std::string out = "previous";
    EXPECT_TRUE(aesGcmDecrypt(kKey, token, out));
    EXPECT_EQ(out, "");

    out = "previous";
    // One byte short of the 28 that IV and tag need. This refusal leaves the output alone, whereas
    // a failed tag check empties it.
    EXPECT_FALSE(aesGcmDecrypt(kKey, token.substr(0, 27), out));
    EXPECT_EQ(out, "previous"); // too short: refused before anything is touched

    // Any 12 bytes are accepted as IV when the tag checks.
    const std::string iv = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c";
    std::string sealed;
    ASSERT_TRUE(aesGcmEncrypt(kKey, "secret", sealed));
    // The tag depends on the IV, so a ciphertext and tag sealed under one IV do not open under
    // another.
    EXPECT_FALSE(aesGcmDecrypt(kKey, iv + sealed.substr(12), out));

    // A key under 16 bytes is refused. Of a longer one only the first 16 bytes count, so the token
    // still opens with kKey alone.
    EXPECT_FALSE(aesGcmEncrypt("short", "x", token));
    EXPECT_TRUE(aesGcmEncrypt(kKey + "ignored tail", "x", token));
    EXPECT_EQ(opensslOpen(kKey, token), "x");
}

TEST(CryptoHelpersTest, NoIvRepeatsOverManyTokens)
{
    std::set<std::string> ivs;
    std::string token;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(aesGcmEncrypt(kKey, "", token));
        // The set refuses a duplicate, and the assertion stops at the first one. An empty
        // plaintext is enough, as only the first 12 bytes matter here.
        ASSERT_TRUE(ivs.insert(token.substr(0, 12)).second) << "IV repeated after " << i << " tokens";
    }
}

TEST(CryptoHelpersTest, KeyStringVariantsUseTheRawMd5AsKey)
{
    const std::string text = aesEncryptWithKeyString("token value", "machine-1");
    ASSERT_FALSE(text.empty());
    const std::string token = base64Decode(text);
    // The key is the 16 raw digest bytes of the key string, and the text is the base64 form of an
    // ordinary token. The 9 is the length of "machine-1".
    EXPECT_EQ(opensslOpen(md5Digest("machine-1", 9, false), token), "token value");
    EXPECT_EQ(aesDecryptWithKeyString(text, "machine-1"), "token value");
    // A wrong key string and text that is not base64 both give an empty string, so the caller
    // cannot tell the two failures apart.
    EXPECT_EQ(aesDecryptWithKeyString(text, "machine-2"), "");
    EXPECT_EQ(aesDecryptWithKeyString("not base64 at all!", "machine-1"), "");

    const std::string large = palisor::testing::randomBytes(64 * 1024, 7);
    EXPECT_EQ(aesDecryptWithKeyString(aesEncryptWithKeyString(large, "k"), "k"), large);
}

TEST(CryptoHelpersTest, Base64MatchesOpensslAndDecodesByItsRules)
{
    // Sizes 1, 2 and 3 give two, one and no padding characters. 6141 is a multiple of three (3 *
    // 2047), and 6142 leaves one byte over, so long input is covered with and without padding.
    for (const size_t size : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{6141}, size_t{6142}, size_t{65536}}) {
        const std::string data = palisor::testing::randomBytes(size, 7);
        const std::string expected = opensslBase64(data);
        EXPECT_EQ(base64EncodeString(data.data(), data.size()), expected) << size;
        EXPECT_EQ(std::string(base64Encode(data.data(), data.size()).get()), expected) << size;
        EXPECT_EQ(base64Decode(expected), data) << size;
        // The length is the buffer's capacity on the way in and the number of decoded bytes on the
        // way out.
        std::string decoded(data.size() + 3, '\0');
        size_t length = decoded.size();
        EXPECT_TRUE(base64DecodeStrict(expected.data(), expected.size(),
                                       reinterpret_cast<unsigned char*>(decoded.data()), &length));
        EXPECT_EQ(decoded.substr(0, length), data) << size;
    }

    // The lenient column is what base64Decode returns, the strict one whether base64DecodeStrict
    // accepts the same text.
    struct Case {
        std::string text;
        std::string lenient;
        bool strict;
    };
    // 45 bytes encode to exactly 60 characters without padding, so the line break in the last case
    // falls between two whole groups.
    const std::string sixty = opensslBase64(std::string(45, 'a'));
    const Case cases[] = {
        {"YWJj", "abc", true},
        {"YWI=", "ab", true},
        {"YQ==", "a", true},
        {"YWJjZA", "abcd", false}, // length not a multiple of four
        {"YW=j", "a", false},      // "=" inside the group
        {"YQ==YWJj", "a", false},  // padding before the last group
        {"YW*j", "a", false},      // outside the alphabet
        {"Y", "", false},          // a single leftover character yields nothing
        {sixty + "\n" + "YWJj", std::string(45, 'a'), false},
    };
    // The lenient decoder stops at the first character outside the alphabet and keeps the whole
    // bytes so far. In "YW=j" the two leading characters carry 12 bits, enough for one byte, "a";
    // the six characters of "YWJjZA" carry 36 bits, enough for four.
    for (const Case& c : cases) {
        EXPECT_EQ(base64Decode(c.text), c.lenient) << c.text;
        std::string out(c.text.size() + 3, '\0');
        size_t length = out.size();
        EXPECT_EQ(
            base64DecodeStrict(c.text.data(), c.text.size(), reinterpret_cast<unsigned char*>(out.data()), &length),
            c.strict)
            << c.text;
    }
}

TEST(CryptoHelpersTest, BlowfishCredentialCipher)
{
    for (const std::string& plain :
         {std::string("p"), std::string("password with spaces"), std::string(6141, 'x'), std::string(64 * 1024, 'y')}) {
        std::string text;
        blowfishEncryptToBase64(plain, text);
        // CFB-64 under the built-in key and a zero IV, made by Crypto++ directly.
        EXPECT_EQ(text,
                  opensslBase64(cryptoppCfb<CryptoPP::Blowfish>(kBlowfishKey, std::string(8, '\0'), plain, true)));
        std::string back = "previous";
        blowfishDecryptFromBase64(text, back);
        EXPECT_EQ(back, plain);
    }

    std::string text = "previous";
    // Empty input gives empty text, and the previous content of the output does not survive.
    blowfishEncryptToBase64("", text);
    EXPECT_EQ(text, "");

    // The explicit length puts the zero byte into the string; without it the literal would already
    // end at "ab". After the round trip only the part before the zero byte is left, so the pair
    // does not suit binary data.
    blowfishEncryptToBase64(std::string("ab\0cd", 5), text);
    std::string back;
    blowfishDecryptFromBase64(text, back);
    EXPECT_EQ(back, "ab");

    back = "previous";
    // Text that cannot be decoded empties the output instead of leaving the old value there.
    blowfishDecryptFromBase64("not*base64", back);
    EXPECT_EQ(back, "");
}

TEST(CryptoHelpersTest, TwofishValueMadeWithCryptoppDecrypts)
{
    for (const std::string& plain : {std::string("legacy credential"), std::string(64 * 1024, 'z')}) {
        // The stored value comes from Crypto++ alone, so the helper is checked against an
        // independent encryption. The same 16 bytes serve as key and as IV, which fits because
        // Twofish has a 16-byte block.
        const std::string stored = opensslBase64(cryptoppCfb<CryptoPP::Twofish>(kTwofishKey, kTwofishKey, plain, true));
        EXPECT_EQ(twofishDecryptFromBase64(stored), plain);
    }
}
