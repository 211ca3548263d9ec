#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "util/chain_id.h"
#include "version.pb.h"
#include "zelmdedup-engine/util/filepath.h"

using palisor::testing::expectError;
using namespace DedupEngine;
namespace ex = orvik::exception;
namespace version = DedupEngine::Grpc::Backup::Version;

namespace {

const std::string UUID = "5f0c2d8e-7a41-4c3b-9e10-2b6f4d9a8c17";

std::vector<std::string> textsOf(const std::list<orvik::Path>& paths)
{
    std::vector<std::string> texts;
    for (const orvik::Path& path : paths) {
        texts.push_back(path.str());
    }
    return texts;
}

} // namespace

TEST(SaasObjectPathTest, BuildsCurrentKeys)
{
    struct Case {
        std::optional<orvik::ConnectionContext> ctx;
        std::optional<uint64_t> configId;
        std::string key;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, UUID + "/12/saas_obj"},
        {std::nullopt, 99, UUID + "/12/saas_obj"},
        {orvik::ConnectionContext("conn-a", version::Copy), std::nullopt, UUID + "/conn-a/12/saas_obj"},
        {orvik::ConnectionContext("conn-a", version::BackupTiering), 7, UUID + "/7/12/saas_obj"},
        {orvik::ConnectionContext("conn-a", version::CopyTiering), 18446744073709551615u,
         UUID + "/18446744073709551615/12/saas_obj"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getSaasObjectFilePath(UUID, 12, c.ctx, c.configId).str(), c.key);
    }
    EXPECT_EQ(getObjectFilePath(UUID, 0).str(), UUID + "/0/dedup.img");
    EXPECT_EQ(getObjectTempFilePath(UUID, 3).str(), UUID + "/3/dedup.img_temp");
}

TEST(SaasObjectPathTest, RefusedContexts)
{
    expectError<ex::InvalidArgument>(
        [] { getSaasObjectFilePath(UUID, 1, orvik::ConnectionContext("c1", version::Backup), 4); },
        "Invalid connection context[c1(Backup)]");
    expectError<ex::InvalidArgument>(
        [] { getSaasObjectFilePath(UUID, 1, orvik::ConnectionContext("c1", version::CopyTiering), std::nullopt); },
        "connectionConfigId is required for tiering");
}

TEST(SaasObjectPathTest, NamesMustStayOneComponent)
{
    for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a/b")}) {
        const std::string message = "Invalid saas path component[" + bad + "]";
        expectError<ex::InvalidArgument>([&] { getSaasObjectFilePath(bad, 1, std::nullopt, std::nullopt); }, message);
        expectError<ex::InvalidArgument>(
            [&] { getSaasObjectFilePath(UUID, 1, orvik::ConnectionContext(bad, version::Copy), std::nullopt); },
            message);
        expectError<ex::InvalidArgument>([&] { getLegacySaasFilePath(UUID, bad, true); }, message);
        expectError<ex::InvalidArgument>([&] { getObjectFilePath(bad, 1); }, message);
    }
}

TEST(SaasObjectPathTest, LegacyKeys)
{
    EXPECT_EQ(getLegacySaasFilePath(UUID, "v-9", true).str(), UUID + "/v-9/dedup.img");
    EXPECT_EQ(getLegacySaasFilePath(UUID, "v-9", false).str(), UUID + "/v-9/nodedup.img");
    EXPECT_EQ(getLegacySaasTempFilePath(UUID, "v-9", true).str(), UUID + "/v-9/dedup.img_temp");
    EXPECT_EQ(getLegacySaasTempFilePath(UUID, "v-9", false).str(), UUID + "/v-9/nodedup.img_temp");

    const std::string base = UUID + "/v-9/";
    EXPECT_EQ(textsOf(getLegacySaasFilePathsV1(UUID, "v-9")),
              (std::vector<std::string>{base + "dedup.img", base + "nodedup.img", base + "dedup.img_temp",
                                        base + "nodedup.img_temp"}));
    EXPECT_EQ(textsOf(getLegacySaasFilePathsV2(UUID, "v-9")),
              (std::vector<std::string>{base + "dedup.img", base + "nodedup.img"}));
    EXPECT_EQ(textsOf(getLegacySaasFilePathsV3(UUID, "v-9")), std::vector<std::string>{base + "dedup.img"});
}

TEST(SaasObjectPathTest, RecognisesLegacyKeys)
{
    struct Case {
        std::string path;
        bool legacy;
    };
    const std::vector<Case> cases = {
        {UUID + "/v1/dedup.img", true},
        {UUID + "/v1/nodedup.img", true},
        {UUID + "/v1/dedup.img_temp", true},
        {UUID + "/v1/nodedup.img_temp", true},
        {UUID + "/v1/dedup.img_deleted_", true},
        {UUID + "/v1/nodedup.img_temp_deleted_20240101", true},
        {"x/y/dedup.img", true},
        {UUID + "/v1/dedup.img_deleted", false},
        {UUID + "/v1/dedup.img2", false},
        {UUID + "/v1/saas_obj", false},
        {"extra/" + UUID + "/v1/dedup.img", false},
        {"/" + UUID + "/v1/dedup.img", false},
        {UUID + "/dedup.img", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLegacySaasFilePath(orvik::Path(c.path)), c.legacy) << c.path;
    }
}

TEST(SaasObjectPathTest, ParsesCurrentKeys)
{
    struct Case {
        std::string text;
        std::optional<std::string> connectionId;
        std::optional<uint64_t> configId;
    };
    const std::vector<Case> cases = {
        {UUID + "/12/saas_obj", std::nullopt, std::nullopt},
        {UUID + "/7/12/saas_obj", std::nullopt, 7},
        {UUID + "/c7x/12/saas_obj", "c7x", std::nullopt},
    };
    for (const Case& c : cases) {
        const SaasObjectFilePath parsed = parseSaasObjectFilePath(c.text);
        EXPECT_EQ(parsed.streamUuid, UUID);
        EXPECT_EQ(parsed.streamVersion, 12u);
        EXPECT_EQ(parsed.path.str(), c.text);
        EXPECT_EQ(parsed.connectionId, c.connectionId);
        EXPECT_EQ(parsed.connectionConfigId, c.configId);
    }

    // What the builder writes, the parser reads back.
    const auto copy = parseSaasObjectFilePath(
        getSaasObjectFilePath(UUID, 31, orvik::ConnectionContext("dst", version::Copy), std::nullopt).str());
    EXPECT_EQ(copy.connectionId, "dst");
    EXPECT_EQ(copy.streamVersion, 31u);
}

TEST(SaasObjectPathTest, RefusesOtherKeys)
{
    const std::vector<std::string> others = {
        "/" + UUID + "/12/saas_obj",
        UUID + "/a/b/12/saas_obj",
        UUID + "/twelve/saas_obj",
        UUID + "/12/dedup.img",
        UUID + "/12/saas_obj/x",
        "prefix " + UUID + "/12/saas_obj2",
        UUID + "/18446744073709551616/saas_obj",
        UUID + "//12/saas_obj",
        "12/saas_obj",
    };
    for (const std::string& text : others) {
        EXPECT_FALSE(tryParseSaasObjectFilePath(text)) << text;
        expectError<ex::InvalidArgument>([&] { parseSaasObjectFilePath(text); },
                                         "Saas file path[" + text + "] with invalid format.");
    }
}

TEST(SaasObjectPathTest, ConnectionIdOfCopyKeys)
{
    EXPECT_EQ(parseConnectionIdFromSaasCopyFilePath(UUID + "/dst-1/4/saas_obj"), "dst-1");
    for (const std::string& text : {UUID + "/7/4/saas_obj", UUID + "/4/saas_obj", UUID + "/4/dedup.img"}) {
        expectError<ex::InvalidArgument>([&] { parseConnectionIdFromSaasCopyFilePath(text); },
                                         "Saas copy file path[" + text + "] with invalid format.");
    }
}

TEST(SaasObjectPathTest, LikePatternAndRemotePath)
{
    EXPECT_EQ(getSaasPathLike(UUID), UUID + "/%/saas_obj");

    struct Case {
        std::string file;
        std::optional<uint64_t> sequenceId;
        std::string remote;
    };
    const std::vector<Case> cases = {
        {"/repo/root/bucket.dat", 3, "bucket.dat.3"},
        {"/repo/root/bucket.dat", std::nullopt, "bucket.dat"},
        {"/repo/root/0/1/1024.inf", 18, "0/1/1024.inf.18"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(getRemotePath(c.file, "/repo/root", c.sequenceId).str(), c.remote);
    }
}

TEST(ConnectionContextTest, TextAndOrder)
{
    const orvik::ConnectionContext copy("c-7", version::Copy);
    EXPECT_EQ(copy.getConnectionId(), "c-7");
    EXPECT_EQ(copy.getVersionType(), version::Copy);
    EXPECT_EQ(copy.toString(), "c-7(Copy)");
    EXPECT_EQ(orvik::ConnectionContext("", version::BackupTiering).toString(), "(BackupTiering)");

    EXPECT_EQ(copy, orvik::ConnectionContext("c-7", version::Copy));
    EXPECT_NE(copy, orvik::ConnectionContext("c-7", version::CopyTiering));
    EXPECT_LT(copy, orvik::ConnectionContext("c-7", version::CopyTiering));
    EXPECT_LT(orvik::ConnectionContext("c-6", version::CopyTiering), copy);
}

TEST(SaasChainIdTest, BuildAndParse)
{
    struct Case {
        std::string uuid;
        uint64_t configId;
        uint64_t segment;
    };
    for (const Case& c : std::vector<Case>{{UUID, 7, 0}, {"abc", 0, 18446744073709551615u}, {"x-y", 42, 9}}) {
        const std::string chainId = buildSaasChainId(c.uuid, c.configId, c.segment);
        EXPECT_EQ(chainId, c.uuid + "_" + std::to_string(c.configId) + "_" + std::to_string(c.segment));
        EXPECT_EQ(parseSaasSegmentIndex(chainId), c.segment);
    }
}

TEST(SaasChainIdTest, RefusedIds)
{
    for (const std::string& bad :
         {std::string("a_b"), std::string("a_b_c_d"), std::string("_1_2"), buildSaasChainId("with_underscore", 1, 2)}) {
        expectError<ex::InvalidArgument>([&] { parseSaasSegmentIndex(bad); },
                                         "Failed to parse segment index from chain_id[" + bad + "]");
    }
    EXPECT_THROW(parseSaasSegmentIndex("u_1_x2"), ex::InvalidArgument);
}
