/*
 * Checks how link-key metadata names and storage paths change with the kind of remote storage. The
 * metadata functions rewrite key spelling for Azure alone, while the path functions choose a
 * folder and cut a key at its underscores. Both groups must refuse a storage kind they do not
 * know, and a malformed key must not appear in the error it causes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "remote/link_key_common.h"
#include "zelmdedup-engine/remote/util.h"

namespace {

using orvik::AuthInfo;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
using ::testing::Not;
namespace LinkKeyCommon = DedupEngine::Remote::LinkKeyCommon;
using DedupEngine::Remote::Metadata;

// Matches no kind the functions handle, so each must throw instead of falling back to a default.
// It has to change if a kind with the value 8 is ever added.
const auto OutOfRange = static_cast<AuthInfo::AuthType>(8);

TEST(CloudMetadataKeyTest, AzureSwapsTheLinkKeyFormsBothWaysAndOtherKindsKeepEveryKey)
{
    // Holds both spellings of one key at once. A replacement in one direction would make them
    // collide and lose a value; the swap keeps both, each under the other's name. content-type
    // also has a hyphen but is not a link key, so it stays.
    const Metadata both = {{"zelm-link-interval", "hyphen"},
                           {"zelm_link_interval", "underscore"},
                           {"zelm-link-major-version", "2"},
                           {"content-type", "bytes"}};
    EXPECT_EQ(DedupEngine::Remote::adaptCloudMetadata(both, AuthInfo::Azure),
              (Metadata{{"zelm_link_interval", "hyphen"},
                        {"zelm-link-interval", "underscore"},
                        {"zelm_link_major_version", "2"},
                        {"content-type", "bytes"}}));
    EXPECT_EQ(DedupEngine::Remote::adaptCloudMetadataKey("zelm_link_minor_version", AuthInfo::Azure),
              "zelm-link-minor-version");
    EXPECT_EQ(DedupEngine::Remote::adaptCloudMetadataKey("content-type", AuthInfo::Azure), "content-type");

    // Relies on the numeric order of the enumeration: each value from None up to the one before
    // Azure must return its input unchanged.
    for (int kind = AuthInfo::None; kind < AuthInfo::Azure; ++kind) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(DedupEngine::Remote::adaptCloudMetadata(both, static_cast<AuthInfo::AuthType>(kind)), both);
        EXPECT_EQ(
            DedupEngine::Remote::adaptCloudMetadataKey("zelm-link-interval", static_cast<AuthInfo::AuthType>(kind)),
            "zelm-link-interval");
    }
    EXPECT_THAT(
        messageOf<orvik::exception::Exception>([&] { DedupEngine::Remote::adaptCloudMetadata(both, OutOfRange); }),
        HasSubstr("should not reach here"));
    EXPECT_THAT(
        messageOf<orvik::exception::Exception>([&] { DedupEngine::Remote::adaptCloudMetadataKey("k", OutOfRange); }),
        HasSubstr("should not reach here"));
}

TEST(LinkKeyPathTest, FoldersAndPrefixesByStorageKind)
{
    EXPECT_EQ(LinkKeyCommon::getPath("A_B_C", AuthInfo::S3), orvik::Path("/@PalisorKey/link/A_B_C"));
    // The connection prefix keeps the key up to its first underscore and the unique prefix up to
    // its second. The closing underscore matters: A_ does not match a key starting with AB_,
    // whereas A alone would.
    EXPECT_EQ(LinkKeyCommon::getConnectionPrefix("A_B_C", AuthInfo::S3), orvik::Path("/@PalisorKey/link/A_"));
    EXPECT_EQ(LinkKeyCommon::getUniquePrefix("A_B_C", AuthInfo::S3), orvik::Path("/@PalisorKey/link/A_B_"));
    EXPECT_EQ(LinkKeyCommon::getPath("A_B_C", AuthInfo::VyreBackup).str(), "/@PalisorKey/link/A_B_C");
    // Azure paths have no leading slash, and Vault uses the bare key without a folder.
    EXPECT_EQ(LinkKeyCommon::getPath("A_B_C", AuthInfo::Azure).str(), "@PalisorKey/link/A_B_C");
    EXPECT_EQ(LinkKeyCommon::getPath("A_B_C", AuthInfo::Vault).str(), "A_B_C");
    EXPECT_EQ(LinkKeyCommon::getUniquePrefix("A_B_C", AuthInfo::Vault).str(), "A_B_");

    // Building a full path does not check the key's format; only the prefix functions need its
    // parts.
    EXPECT_EQ(LinkKeyCommon::getPath("secretkey", AuthInfo::S3).str(), "/@PalisorKey/link/secretkey");
    // No underscore and a single underscore are both too few for a unique prefix.
    for (const char* key : {"secretkey", "secret_key"}) {
        const std::string message =
            messageOf<orvik::exception::InvalidArgument>([&] { LinkKeyCommon::getUniquePrefix(key, AuthInfo::S3); });
        EXPECT_THAT(message, HasSubstr("Invalid link key format: **"));
        EXPECT_THAT(message, Not(HasSubstr(key))) << "a link key is never shown";
    }
    EXPECT_THROW(LinkKeyCommon::getConnectionPrefix("secretkey", AuthInfo::S3), orvik::exception::InvalidArgument);

    EXPECT_THAT(messageOf<orvik::exception::Exception>([] { LinkKeyCommon::getHomePath(AuthInfo::Krt); }),
                HasSubstr("Invalid auth type: Krt"));
    EXPECT_THROW(LinkKeyCommon::getHomePath(OutOfRange), std::runtime_error);
}

} // namespace
