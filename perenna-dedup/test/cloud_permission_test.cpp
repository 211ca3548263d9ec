#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <json/value.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/server/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/isolation.h"
#include "path_expand/tmp.h"
#include "remote/cloud_permission.h"
#include "remote/version_permission.h"
#include "support/external_object_store.h"
#include "zelmdedup-engine/util/config.h"

namespace {

using dedup_test::ExternalObjectStore;
using DedupEngine::Remote::CloudPermission;
using DedupEngine::Remote::Metadata;
using DedupEngine::Remote::VersionPermission;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
using ::testing::Not;
using Calls = std::vector<std::string>;

constexpr const char* Key = "conn_me_secret";
constexpr const char* KeyPath = "/@PalisorKey/link/conn_me_secret";

// The tracker is one per process and reads the configuration under /tmp: each case runs in a child
// with a private /tmp.
void inFreshProcess(const std::function<void(const std::shared_ptr<ExternalObjectStore>&)>& body)
{
    palisor::testing::runInPrivateMounts({"/tmp"}, [&] { body(std::make_shared<ExternalObjectStore>()); });
}

TEST(CloudPermissionTest, EvokeRefreshesTheOwnKeyOncePerIntervalWithTheRefreshMetadata)
{
    inFreshProcess([](const std::shared_ptr<ExternalObjectStore>& store) {
        store->put(KeyPath, 900, CloudPermission::GetCloudInitMetadata());
        CloudPermission::Instance().evoke(store, Key);
        EXPECT_EQ(store->calls,
                  (Calls{"list /@PalisorKey/link/conn_", "copy " + std::string(KeyPath) + " " + KeyPath}));
        EXPECT_EQ(store->objects.at(KeyPath).metadata, (Metadata{{"zelm-link-interval", "600"},
                                                                 {"zelm-link-major-version", "2"},
                                                                 {"zelm-link-minor-version", "0"}}));
        EXPECT_GT(store->objects.at(KeyPath).mtime, 900);

        store->calls.clear();
        CloudPermission::Instance().evoke(store, Key);
        EXPECT_TRUE(store->calls.empty()) << "within the interval nothing is checked";

        // With an interval of 0 every evoke checks again.
        DedupEngine::ConfigWriter::UpdateWaitCheckInterval(DedupEngine::PathExpand::Tmp::getGlobalConfigFilePath(),
                                                           std::chrono::seconds(0));
        CloudPermission::Instance().evoke(store, Key);
        EXPECT_EQ(store->calls.size(), 2u);
    });
}

TEST(CloudPermissionTest, AnOlderKeyOfTheSameClaimantIsCopiedToTheExpectedPath)
{
    inFreshProcess([](const std::shared_ptr<ExternalObjectStore>& store) {
        store->put("/@PalisorKey/link/conn_me_old", 900);
        CloudPermission::Instance().evoke(store, Key);
        EXPECT_EQ(store->calls.back(), "copy /@PalisorKey/link/conn_me_old " + std::string(KeyPath));
        EXPECT_EQ(store->objects.count(KeyPath), 1u);

        store->calls.clear();
        CloudPermission::Instance().validate(store, Key);
        EXPECT_EQ(store->calls, (Calls{"list /@PalisorKey/link/conn_", "stat " + std::string(KeyPath)}))
            << "the expected key wins over the older one once listed";
    });
}

TEST(CloudPermissionTest, AnotherClaimantOrAMissingKeyRefusesTheWriteWithoutShowingKeys)
{
    inFreshProcess([](const std::shared_ptr<ExternalObjectStore>& store) {
        const std::string missing = messageOf<orvik::exception::server::MissingLinkKey>(
            [&] { CloudPermission::Instance().validate(store, Key); });
        EXPECT_THAT(missing, HasSubstr("No link key permission: **"));
        EXPECT_THAT(missing, Not(HasSubstr(Key)));
        EXPECT_THROW(CloudPermission::Instance().evoke(store, Key), orvik::exception::server::MissingLinkKey);
        EXPECT_THROW(CloudPermission::Instance().evoke(store, Key), orvik::exception::server::MissingLinkKey)
            << "a failed check is not remembered as a refresh";

        store->put(KeyPath, 900);
        store->put("/@PalisorKey/link/conn_other_key", 950);
        for (const bool evoke : {true, false}) {
            const std::string conflict = messageOf<orvik::exception::server::InvalidLinkKey>([&] {
                evoke ? CloudPermission::Instance().evoke(store, Key)
                      : CloudPermission::Instance().validate(store, Key);
            });
            EXPECT_THAT(conflict, HasSubstr("Invalid link key: /@PalisorKey/link/**"));
            EXPECT_THAT(conflict, Not(HasSubstr("other_key")));
        }
        EXPECT_EQ(store->objects.at(KeyPath).mtime, 900) << "nothing was refreshed";
        EXPECT_EQ(orvik::exception::server::InvalidLinkKey("x").getGrpcStatusCode(),
                  grpc::StatusCode::FAILED_PRECONDITION);
    });
}

TEST(VersionPermissionTest, NewerRemoteVersionsAreRecognised)
{
    struct Case {
        Metadata metadata;
        bool newer;
    };
    for (const Case& c : {Case{{{"zelm-link-major-version", "2"}, {"zelm-link-minor-version", "1"}}, true},
                          Case{{{"zelm-link-major-version", "3"}, {"zelm-link-minor-version", "0"}}, true},
                          Case{{{"zelm-link-major-version", "1"}, {"zelm-link-minor-version", "9"}}, false},
                          Case{CloudPermission::GetCloudInitMetadata(), false}, Case{{}, false}}) {
        const VersionPermission remote(c.metadata);
        SCOPED_TRACE(remote.toString());
        EXPECT_EQ(remote > VersionPermission(CloudPermission::GetCloudInitMetadata()), c.newer);
        if (c.newer) {
            EXPECT_THAT(messageOf<orvik::exception::server::InvalidLinkKeyVersion>(
                            [&] { CloudPermission::IsCloudVersionValid(c.metadata); }),
                        HasSubstr("Remote link key version [" + remote.toString() +
                                  "] is newer than local version [major: 2, minor: 0]"));
        } else {
            EXPECT_NO_THROW(CloudPermission::IsCloudVersionValid(c.metadata));
        }
    }
    EXPECT_EQ(VersionPermission(Metadata{}).toString(), "major: 0, minor: 0");

    Json::Value json;
    json["zelm-link-major-version"] = "2";
    json["zelm-link-minor-version"] = "4";
    EXPECT_EQ(VersionPermission(json).toString(), "major: 2, minor: 4");
    json["zelm-link-major-version"] = "two";
    EXPECT_THAT(messageOf<orvik::exception::InvalidArgument>([&] { VersionPermission{json}; }),
                HasSubstr("Invalid zelm-link-major-version in metadata: "));
    EXPECT_THROW(VersionPermission(Metadata{{"zelm-link-minor-version", "1.5"}}), orvik::exception::InvalidArgument);
}

} // namespace
