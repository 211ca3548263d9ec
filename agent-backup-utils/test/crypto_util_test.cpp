/*
 * Exercises Base64, digests, AES-GCM, two ciphers for passwords and strings, and public key
 * extraction from certificates. Fixed vectors pin the exact output, round trips pair each encoder
 * with its decoder, and damaged input shows what is returned on failure. AES-GCM takes its key as
 * an argument, but the password and string ciphers use shared cipher material. Tests that need
 * known material install it through a scope object that puts the former values back, which the
 * test of the defaults relies on.
 */
#include <agent-backup-utils/crypto-util.h>

#include <palisor/testing/file_io.h>
#include <palisor/testing/temp_dir.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <set>
#include <string>

namespace Crypto = agentbackuputils::Crypto;
using palisor::testing::TempDir;
using palisor::testing::writeFile;

namespace {

// Gives a view into the string, not a copy: the pointer is valid only while the string lives
// unchanged. The length has to be passed separately, because the data may contain zero bytes.
const unsigned char* bytes(const std::string& text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// Turns each pair of digits into one byte, so "0388" becomes 0x03 and 0x88. The loop condition
// drops an odd last digit, and std::stoi throws on a pair that does not begin with a number.
std::string fromHex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Restores the cipher material a test changed.
class CipherMaterialScope {
public:
    // The old material is saved in the initializer list, before the body replaces it. If the new
    // material is refused, the test is marked as failed but continues with the old values.
    explicit CipherMaterialScope(const Crypto::CipherMaterial& material) : _saved(Crypto::getCipherMaterial())
    {
        EXPECT_TRUE(Crypto::setCipherMaterial(material));
    }
    // Running in the destructor, the restore also happens when an ASSERT leaves the test early.
    ~CipherMaterialScope() { Crypto::setCipherMaterial(_saved); }

private:
    Crypto::CipherMaterial _saved;
};

} // namespace

TEST(Base64, EncodeStandard)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The last row covers the alphabet's final two characters and a leading zero byte. Its
    // explicit length is needed, since the literal alone would end at that zero and give an empty
    // string.
    const Case cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {std::string("\x00\xff\xfe", 3), "AP/+"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crypto::EncodeBase64(bytes(c.in), static_cast<uint32_t>(c.in.size())), c.out) << c.in;
        EXPECT_STREQ(Crypto::SzBase64EncBuffer(bytes(c.in), static_cast<int>(c.in.size())).get(), c.out.c_str());
    }
    // Null input gives a null pointer, not an empty string, even with a nonzero length.
    EXPECT_EQ(Crypto::SzBase64EncBuffer(nullptr, 3), nullptr);
}

TEST(Base64, OneLineStopsBeforeAGroupStartingWithZero)
{
    // Only the first byte of a three-byte group stops the encoder. The bytes 41 00 42 are encoded
    // as QQBC despite the zero in the middle; the next group starts with zero and is dropped
    // without an error.
    const std::string in("\x41\x00\x42\x00", 4);
    EXPECT_STREQ(Crypto::SzBase64EncOneLine(bytes(in), 4).get(), "QQBC");
    const std::string leadingZero("\x00\x41", 2);
    EXPECT_STREQ(Crypto::SzBase64EncOneLine(bytes(leadingZero), 2).get(), "");
}

TEST(Base64, LongInputsAreEncodedWhole)
{
    // 6141 bytes are exactly 2047 groups and give 8188 characters without padding. One byte more
    // starts another group and gives 8192 characters ending in "==", while 20000 leaves two bytes
    // over and ends in one "=".
    for (size_t length : {6141u, 6142u, 20000u}) {
        const std::string in(length, 'q');
        const std::string expected = Crypto::EncodeBase64(bytes(in), static_cast<uint32_t>(length));
        EXPECT_EQ(std::string(Crypto::SzBase64EncBuffer(bytes(in), static_cast<int>(length)).get()), expected)
            << length;
        EXPECT_EQ(Crypto::DecodeBase64(expected), in);
    }
}

TEST(Base64, StrictDecoding)
{
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    };
    // Even when decoding fails, the output length counts the bytes obtained before the fault. In
    // "Zm9vYm" the unfinished group still yields one byte, giving "foob", whereas the single "Y"
    // in "Zm9vY" yields none.
    const Case cases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9vYmFy", true, "foobar"},
        {"Zg==Zm8=", false, "f"},
        {"Zm9v\nYmFy", false, "foo"},
        {"Zm9vY", false, "foo"},
        {"Zm9vYm", false, "foob"},
        {"Zm9vYmF", false, "fooba"},
        {"Zm=v", false, "f"},
        {"Z!==", false, ""},
    };
    for (const auto& c : cases) {
        unsigned char out[64] = {};
        // The length is the buffer's capacity on entry and the byte count on return, so it must be
        // set again for each row.
        size_t outlen = sizeof(out);
        EXPECT_EQ(Crypto::EncBase64Dec(c.in.data(), c.in.size(), out, &outlen), c.ok) << c.in;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), outlen), c.out) << c.in;
    }

    unsigned char small[2] = {};
    // "Zm9v" decodes to three bytes, one more than fits: the call fails and reports two.
    size_t room = sizeof(small);
    EXPECT_FALSE(Crypto::EncBase64Dec("Zm9v", 4, small, &room));
    EXPECT_EQ(room, 2u);
}

TEST(Base64, LenientDecoding)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Here decoding ends quietly at padding or at the first character outside the alphabet.
    // "!Zm9v" therefore gives nothing, and the caller cannot tell a cut-off result from a complete
    // one.
    const Case cases[] = {
        {"Zm9vYmFy", "foobar"}, {"Zm9v\nYmFy", "foo"}, {"Zm9vYg", "foob"}, {"Zm9vYmF", "fooba"},
        {"Zm9vY", "foo"},       {"Zg==garbage", "f"},  {"", ""},           {"!Zm9v", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Crypto::DecodeBase64(c.in), c.out) << c.in;
    }
}

TEST(Digest, KnownVectors)
{
    EXPECT_EQ(Crypto::HashMD5(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Crypto::HashMD5("abc"), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(Crypto::SHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Crypto::SHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    // With false as the last argument the digest comes back as 16 raw bytes instead of 32 hex
    // digits.
    const std::string raw = Crypto::HashMD5("abc", 3, false);
    EXPECT_EQ(raw, fromHex("900150983cd24fb0d6963f7d28e17f72"));
    // The raw digest of "" holds a zero byte inside.
    EXPECT_EQ(Crypto::HashMD5("", 0, false).size(), 16u);
}

TEST(Digest, Crc32)
{
    EXPECT_EQ(Crypto::CRC32(nullptr, 0), 0u);
    // This is the customary check input for CRC-32; its known result tells the common variant from
    // others with the same width.
    EXPECT_EQ(Crypto::CRC32(bytes("123456789"), 9), 0xCBF43926u);
    EXPECT_EQ(Crypto::CRC32(bytes("The quick brown fox jumps over the lazy dog"), 43), 0x414FA339u);
}

TEST(Digest, FilesAndIntervals)
{
    TempDir dir;
    const std::string path = dir / "data.bin";
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        // The cast keeps the low eight bits. As 7 is odd, every byte value occurs once in each run
        // of 256, so a read at a slightly wrong offset changes the digest.
        content += static_cast<char>(i * 7);
    }
    writeFile(path, content);
    EXPECT_EQ(Crypto::HashFileMD5(path), Crypto::HashMD5(content));
    EXPECT_EQ(Crypto::HashFileMD5(dir / "missing"), "");

    using Intervals = std::vector<std::pair<uint64_t, uint64_t>>;
    // Each pair is an offset and a length. No intervals at all means the digest of empty input,
    // which differs from the empty string returned on failure.
    EXPECT_EQ(Crypto::HashFileMD5WithIntervals(path, Intervals{}), Crypto::HashMD5(""));
    // The ranges are hashed in the order given, not sorted by offset: 5000 to 9499 first, then 10
    // to 29.
    EXPECT_EQ(Crypto::HashFileMD5WithIntervals(path, Intervals{{5000, 4500}, {10, 20}}),
              Crypto::HashMD5(content.substr(5000, 4500) + content.substr(10, 20)));
    // The range would end at 10001 in a file of 10000 bytes. One byte too many fails the whole
    // call instead of hashing the part that exists.
    EXPECT_EQ(Crypto::HashFileMD5WithIntervals(path, Intervals{{9990, 11}}), "");
    EXPECT_EQ(Crypto::HashFileMD5WithIntervals(path, Intervals{{20000, 1}}), "");
    EXPECT_EQ(Crypto::HashFileMD5WithIntervals(dir / "missing", Intervals{}), "");
}

TEST(AesGcm, RoundTripWithFreshIvs)
{
    const std::string key = "0123456789abcdef";
    std::set<std::string> ivs;
    for (const std::string& plain : {std::string(), std::string("secret"), std::string(5000, 'x')}) {
        std::string sealed;
        ASSERT_TRUE(Crypto::EncryptAesGcm128(key, plain, sealed));
        // The sealed text is a 12-byte IV, the cipher text and a 16-byte tag, hence the 28 extra
        // bytes. For "secret" that makes 34: the IV at 0 to 11, the cipher text at 12 to 17 and
        // the tag from 18.
        ASSERT_EQ(sealed.size(), plain.size() + 28);
        const std::string iv = sealed.substr(0, 12);
        const std::string cipher = sealed.substr(12, plain.size());
        const std::string tag = sealed.substr(12 + plain.size());
        ivs.insert(iv);

        std::string opened;
        ASSERT_TRUE(Crypto::DecryptAesGcm128(key, iv, cipher, tag, opened));
        EXPECT_EQ(opened, plain);

        std::string badTag = tag;
        badTag[0] = static_cast<char>(badTag[0] ^ 1);
        EXPECT_FALSE(Crypto::DecryptAesGcm128(key, iv, cipher, badTag, opened));
        // The string still held the plain text of the successful call above, so this shows that a
        // failure clears it.
        EXPECT_TRUE(opened.empty());
        // Empty plain text has no cipher byte to change, and back() on an empty string is
        // undefined.
        if (!cipher.empty()) {
            std::string badCipher = cipher;
            badCipher.back() = static_cast<char>(badCipher.back() ^ 0x80);
            EXPECT_FALSE(Crypto::DecryptAesGcm128(key, iv, badCipher, tag, opened));
        }
        // This key has the right length, so it is the tag check that must fail, not a length
        // check.
        EXPECT_FALSE(Crypto::DecryptAesGcm128("0123456789abcdeX", iv, cipher, tag, opened));
    }
    std::string a;
    std::string b;
    ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "same", a));
    ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "same", b));
    EXPECT_NE(a, b);
    ivs.insert(a.substr(0, 12));
    ivs.insert(b.substr(0, 12));
    // Three IVs come from the loop and two from the repeated text; the set would be smaller if one
    // had occurred twice.
    EXPECT_EQ(ivs.size(), 5u);

    std::string out;
    EXPECT_FALSE(Crypto::EncryptAesGcm128("short", "x", out));
}

TEST(AesGcm, EveryFailedDecryptLeavesTheOutputEmpty)
{
    const std::string key = "0123456789abcdef";
    std::string sealed;
    ASSERT_TRUE(Crypto::EncryptAesGcm128(key, "plain text", sealed));
    const std::string iv = sealed.substr(0, 12);
    const std::string cipher = sealed.substr(12, 10);
    // The plain text has 10 bytes, so the tag starts at 12 + 10 = 22.
    const std::string tag = sealed.substr(22);
    // The cipher text depends on a fresh IV and could by chance equal the replacement used below,
    // in which case that row would change nothing.
    ASSERT_NE(cipher, "Plain text");
    std::string flipped = tag;
    flipped[3] = static_cast<char>(flipped[3] ^ 0x10);
    struct Case {
        const char* name;
        std::string key, iv, cipher, tag;
    };
    // Each row alters one argument of a valid set. The overlong tag begins with the correct 16
    // bytes, so comparing only a prefix would accept it.
    const Case cases[] = {
        {"short key", "short", iv, cipher, tag},
        {"empty nonce", key, "", cipher, tag},
        {"empty tag", key, iv, cipher, ""},
        {"tag above 16 bytes", key, iv, cipher, tag + "x"},
        {"wrong tag", key, iv, cipher, flipped},
        {"changed cipher text", key, iv, "Plain text", tag},
        {"other nonce", key, "abcdefghijkl", cipher, tag},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The old content shows that the output is cleared even when the arguments themselves are
        // refused.
        std::string output = "stale value";
        EXPECT_FALSE(Crypto::DecryptAesGcm128(c.key, c.iv, c.cipher, c.tag, output));
        EXPECT_TRUE(output.empty());
    }
    // Decrypting the unaltered set proves that the failures above came from the altered argument.
    std::string output = "stale value";
    ASSERT_TRUE(Crypto::DecryptAesGcm128(key, iv, cipher, tag, output));
    EXPECT_EQ(output, "plain text");
}

TEST(AesGcm, DecryptsAPublishedVector)
{
    const std::string key(16, '\0');
    const std::string iv(12, '\0');
    std::string plain;
    // Encryption picks its own IV and has no fixed output to compare, so only decryption can be
    // held to a known vector. A round trip alone would not notice an error shared by both
    // directions.
    ASSERT_TRUE(Crypto::DecryptAesGcm128(key, iv, fromHex("0388dace60b6a392f328c2b971b2fe78"),
                                         fromHex("ab6e47d42cec13bdf53a67b21257bddf"), plain));
    EXPECT_EQ(plain, std::string(16, '\0'));
}

TEST(PasswordCipher, FixedVectorAndRoundTrip)
{
    // The last two values are not what this test is about, but they still need their proper
    // lengths, or the whole set may be refused.
    const CipherMaterialScope scope(
        {fromHex("F0E1D2C3"), std::string(8, '\0'), std::string(16, 'k'), std::string(16, 'i')});
    std::string sealed;
    Crypto::SyncPassEnc("Palisor password 123", sealed);
    // The 28 characters stand for 20 bytes, the length of the password, so the cipher adds neither
    // padding nor a stored IV.
    EXPECT_EQ(sealed, "e7i4AismHZRqsMCsUz0pHMITH0o=");

    for (const std::string& text :
         {std::string("a"), std::string("p@ss w0rd!"), std::string("\xc3\xa9t\xc3\xa9"), std::string(3000, 'z')}) {
        std::string enc;
        std::string dec;
        Crypto::SyncPassEnc(text, enc);
        Crypto::SyncPassDec(enc, dec);
        EXPECT_EQ(dec, text);
    }

    // Old content shows that the output is overwritten both for empty input and for text that
    // cannot be decoded.
    std::string out = "stale";
    Crypto::SyncPassEnc("", out);
    EXPECT_EQ(out, "");
    out = "stale";
    Crypto::SyncPassDec("not base64!", out);
    EXPECT_EQ(out, "");
}

TEST(PasswordCipher, IvComesFromTheMaterial)
{
    // Only the second value differs from the test above. Key and password are the same, so the
    // different result shows that the IV is taken from the material.
    const CipherMaterialScope scope(
        {fromHex("F0E1D2C3"), fromHex("0011223344556677"), std::string(16, 'k'), std::string(16, 'i')});
    std::string sealed;
    Crypto::SyncPassEnc("Palisor password 123", sealed);
    EXPECT_EQ(sealed, "Bl5FsiUJ2HvIQWmUwSdPkWXXA0I=");
}

TEST(StringCipher, FixedVectorAndRoundTrip)
{
    // Twofish with an all-zero key maps the zero block to 9F58..., and that block to D491...;
    // in CFB with a zero IV these are the cipher text of 32 zero bytes.
    const CipherMaterialScope scope(
        {fromHex("F0E1D2C3"), std::string(8, '\0'), std::string(16, '\0'), std::string(16, '\0')});
    const std::string expected = fromHex("9F589F5CF6122C32B6BFEC2F2AE8C35AD491DB16E7B1C39E86CB086B789F5419");
    // CFB combines the plain text with the key stream by XOR, so zero bytes expose the key stream
    // itself.
    EXPECT_EQ(Crypto::Base64TwoFishEncode(std::string(32, '\0')),
              Crypto::EncodeBase64(bytes(expected), static_cast<uint32_t>(expected.size())));

    for (const std::string& text :
         {std::string(), std::string("x"), std::string("seventeen bytes!!"), std::string("with\0nul", 8)}) {
        const std::string sealed = Crypto::Base64TwoFishEncode(text);
        // The cipher text is as long as the input: 17 bytes stay 17 and are not filled up to a
        // block of 16. The text with a zero inside checks that lengths are carried through.
        EXPECT_EQ(Crypto::DecodeBase64(sealed).size(), text.size());
        EXPECT_EQ(Crypto::Base64TwoFishDecode(sealed), text);
    }
}

TEST(CipherMaterial, DefaultsHaveTheRightLengthsAndBadValuesAreRefused)
{
    const Crypto::CipherMaterial material = Crypto::getCipherMaterial();
    EXPECT_EQ(material.blowfishKey.size(), 4u);
    EXPECT_EQ(material.blowfishIv.size(), 8u);
    EXPECT_EQ(material.twofishKey.size(), 16u);
    EXPECT_EQ(material.twofishIv.size(), 16u);

    // One value of the wrong length is enough for refusal, and the stored key must remain as it
    // was. No scope object is needed, since nothing gets changed.
    Crypto::CipherMaterial bad = material;
    bad.twofishKey = "short";
    EXPECT_FALSE(Crypto::setCipherMaterial(bad));
    EXPECT_EQ(Crypto::getCipherMaterial().twofishKey, material.twofishKey);

    // The defaults work as they are.
    std::string enc;
    std::string dec;
    Crypto::SyncPassEnc("default", enc);
    Crypto::SyncPassDec(enc, dec);
    EXPECT_EQ(dec, "default");
    EXPECT_EQ(Crypto::Base64TwoFishDecode(Crypto::Base64TwoFishEncode("default")), "default");
}

TEST(Certificate, PublicKeyOfTheFirstCertificate)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    ASSERT_TRUE(cert);
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
    ASSERT_EQ(X509_set_pubkey(cert.get(), key.get()), 1);
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's size, hence the comparison with 0.
    ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);

    // Runs the given writer on a memory BIO and returns what it wrote. The data belongs to the
    // BIO, so it is copied into a string before the BIO is freed on return.
    auto pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
        write(bio.get());
        char* data = nullptr;
        const long length = BIO_get_mem_data(bio.get(), &data);
        return std::string(data, static_cast<size_t>(length));
    };
    const std::string certPem = pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert.get()); });
    const std::string keyPem = pem([&](BIO* bio) { PEM_write_bio_PUBKEY(bio, key.get()); });

    // A second certificate after the first must not disturb the result: exactly one key comes
    // back, in the same PEM form that OpenSSL writes.
    const std::string extracted = Crypto::CertToPubKey(certPem + certPem);
    EXPECT_EQ(extracted, keyPem);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(extracted.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
    EXPECT_EQ(Crypto::CertToPubKey(""), "");
    EXPECT_EQ(Crypto::CertToPubKey("-----BEGIN CERTIFICATE-----\nbroken\n-----END CERTIFICATE-----\n"), "");
}
