#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "vyre-crypto-utils/request_signing.h"

using VyreZelmora::Crypto::GenerateRSAKey;
using VyreZelmora::Crypto::Message;
using VyreZelmora::Crypto::SignMessage;

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string fromBase64(const std::string& text)
{
    std::string bytes(text.size(), '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) {
        throw std::runtime_error("bad base64");
    }
    size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '='; ++it) {
        ++padding;
    }
    bytes.resize(static_cast<size_t>(n) - padding);
    return bytes;
}

// Decodes a bare PKCS #1 structure (not wrapped in SubjectPublicKeyInfo or PKCS #8).
PkeyPtr decodePkcs1(const std::string& der, int selection)
{
    EVP_PKEY* key = nullptr;
    OSSL_DECODER_CTX* ctx =
        OSSL_DECODER_CTX_new_for_pkey(&key, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
    if (ctx == nullptr) {
        return nullptr;
    }
    const auto* data = reinterpret_cast<const unsigned char*>(der.data());
    size_t length = der.size();
    const int ok = OSSL_DECODER_from_data(ctx, &data, &length);
    OSSL_DECODER_CTX_free(ctx);
    return PkeyPtr(ok == 1 && length == 0 ? key : nullptr);
}

bool verifiesWithOpenSsl(EVP_PKEY* publicKey, const std::string& text, const std::string& signature)
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, publicKey) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class RequestSigningTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { keys = GenerateRSAKey(); }
    static std::pair<std::string, std::string> keys;
};
std::pair<std::string, std::string> RequestSigningTest::keys;

} // namespace

TEST_F(RequestSigningTest, GeneratedKeysArePkcs1WithExponent17And1024BitModulus)
{
    const auto& [privateText, publicText] = keys;
    EXPECT_EQ(privateText.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(publicText.find_first_of("\r\n"), std::string::npos);

    const PkeyPtr publicKey = decodePkcs1(fromBase64(publicText), EVP_PKEY_PUBLIC_KEY);
    ASSERT_NE(publicKey, nullptr) << "public key is not a bare PKCS #1 RSAPublicKey";
    EXPECT_EQ(EVP_PKEY_get_bits(publicKey.get()), 1024);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(publicKey.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 17u);
    BN_free(exponent);

    const PkeyPtr privateKey = decodePkcs1(fromBase64(privateText), EVP_PKEY_KEYPAIR);
    ASSERT_NE(privateKey, nullptr) << "private key is not a PKCS #1 RSAPrivateKey";
    EXPECT_EQ(EVP_PKEY_eq(privateKey.get(), publicKey.get()), 1);

    EXPECT_NE(GenerateRSAKey().first, privateText) << "every call makes a new key";
}

TEST_F(RequestSigningTest, SignsTheExactTextTheHeaderListDescribes)
{
    struct Case {
        const char* name;
        Message message;
        std::string headerList;
        std::string signedText;
    };
    const Case cases[] = {
        {"no additions", {"GET", "h.example", "/p?q=1", {}}, "(method) (host) (path)", "GET h.example /p?q=1"},
        {"two headers",
         {"GET", "h", "p", {{"X-Vyre-Date", "t"}, {"X-Device-Id", "d"}}},
         "(method) (host) (path) X-Device-Id X-Vyre-Date",
         "GET h p d t"},
        {"fields and values are trimmed, the body is not",
         {" \tPOST\r\n", "\xA0host\x85", " /up ", {{"(body)", "  {\"a\": 1}\r\n"}, {"X-Id", "  v1\r\n"}}},
         "(method) (host) (path) (body) X-Id",
         "POST host /up   {\"a\": 1}\r\n v1"},
        {"names differing in case sort upper-case first",
         {"PUT", "h", "p", {{"x-a", "lower"}, {"X-a", "upper"}}},
         "(method) (host) (path) X-a x-a",
         "PUT h p upper lower"},
    };
    const PkeyPtr publicKey = decodePkcs1(fromBase64(keys.second), EVP_PKEY_PUBLIC_KEY);
    ASSERT_NE(publicKey, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [headerList, signature] = SignMessage(keys.first, c.message);
        EXPECT_EQ(headerList, c.headerList);
        EXPECT_EQ(signature.find_first_of("\r\n"), std::string::npos);
        const std::string rawSignature = fromBase64(signature);
        EXPECT_EQ(rawSignature.size(), 128u);
        EXPECT_TRUE(verifiesWithOpenSsl(publicKey.get(), c.signedText, rawSignature));
        EXPECT_FALSE(verifiesWithOpenSsl(publicKey.get(), c.signedText + " ", rawSignature));
    }
}

TEST_F(RequestSigningTest, SignatureIsDeterministicAndToleratesLineBreaksInTheKeyText)
{
    const Message message{"GET", "h", "/p", {{"X-Device-Id", "d"}}};
    const auto first = SignMessage(keys.first, message);
    std::string wrappedKey = keys.first;
    for (size_t at = 64; at < wrappedKey.size(); at += 65) {
        wrappedKey.insert(at, "\n");
    }
    EXPECT_EQ(SignMessage(keys.first, message), first);
    EXPECT_EQ(SignMessage(wrappedKey, message), first);
}

TEST_F(RequestSigningTest, KeyThatIsNoPkcs1PrivateKeyIsRefused)
{
    const Message message{"GET", "h", "/p", {}};
    for (const std::string& key : {std::string(), std::string("bm90IGEga2V5"), keys.second}) {
        SCOPED_TRACE(key);
        try {
            SignMessage(key, message);
            ADD_FAILURE() << "signed with a key that does not decode";
        } catch (const std::exception& e) {
            EXPECT_STRNE(e.what(), "");
        }
    }
}
