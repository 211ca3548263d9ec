#include "copy/additional_meta_encryption.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "orvik/exception/exception"

namespace {

using DedupAgent::Copy::decryptAdditionalMeta;
using DedupAgent::Copy::encryptAdditionalMeta;

const auto VaultKey = std::make_shared<DedupEngine::CryptoKey<32>>("copy-vault-key-0123456789abcdef!");
const std::string VersionUid = "7f3c2a10-version";
const std::string Meta = R"({"note":"additional meta"})";

// The IV is the text of the first 8 bytes of the uid's MD5 digest ("f488db3b7b4e28e1"): the
// value a peer computes from the same key, uid and text.
TEST(AdditionalMetaEncryptionTest, TheTextIsTheCtrCipherUnderTheUidsIvAndReadsBack)
{
    const std::string encrypted = encryptAdditionalMeta(Meta, VersionUid, VaultKey);
    EXPECT_EQ(encrypted, "sDF/uHaSMffHOl+PatGhqy3A2O3LzlOsJ9M=");
    EXPECT_EQ(encryptAdditionalMeta(Meta, VersionUid, VaultKey), encrypted);
    EXPECT_EQ(decryptAdditionalMeta(encrypted, VersionUid, VaultKey), Meta);

    // Another uid gives another key stream of the same length; a wrong one is not detected.
    const std::string other = encryptAdditionalMeta(Meta, "another-version", VaultKey);
    EXPECT_NE(other, encrypted);
    EXPECT_EQ(other.size(), encrypted.size());
    const std::string misread = decryptAdditionalMeta(encrypted, "another-version", VaultKey);
    EXPECT_NE(misread, Meta);
    EXPECT_EQ(misread.size(), Meta.size());
}

TEST(AdditionalMetaEncryptionTest, EmptyTextsAreRefused)
{
    EXPECT_THROW(encryptAdditionalMeta("", VersionUid, VaultKey), orvik::exception::InvalidArgument);
    EXPECT_THROW(decryptAdditionalMeta("", VersionUid, VaultKey), orvik::exception::InvalidArgument);
}

} // namespace
