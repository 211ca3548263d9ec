#include "orvik/repo_type/repo_type.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "orvik/capabilities.h"
#include "orvik/exception/exception"
#include "palisor/testing/forked_child.h"
#include "repo_type/server_repo_type_util.h"

namespace {

using orvik::AgentRepoType;
using orvik::AuthInfo;
using orvik::RepoTypeUtility;
using orvik::ServerRepoType;
using RepoType = RepoTypeUtility::RepoType;

TEST(RepoTypeTest, EveryValueBelongsToExactlyOneSideAndHasAName)
{
    const auto server = RepoTypeUtility::GetAllServerRepoTypes();
    const auto agent = RepoTypeUtility::GetAllAgentRepoTypes();
    EXPECT_EQ(server.size() + agent.size(), 11u);
    const std::vector<std::string> names = {"Vyre",          "Ksl",  "Krm", "S3", "Device", "Copy",
                                            "SaasRetention", "M365", "GW",  "FS", "Azure"};
    for (unsigned value = 0; value <= 255; ++value) {
        const auto type = static_cast<RepoType>(value);
        if (value > 10) {
            EXPECT_THROW(RepoTypeUtility::GetRepoTypeVariant(type), orvik::exception::InvalidArgument) << value;
            EXPECT_EQ(RepoTypeUtility::_RepoTypeToStrMap.count(type), 0u);
            continue;
        }
        const auto variant = RepoTypeUtility::GetRepoTypeVariant(type);
        if (server.count(type) != 0) {
            ASSERT_TRUE(std::holds_alternative<ServerRepoType>(variant)) << value;
            EXPECT_EQ(static_cast<unsigned>(std::get<ServerRepoType>(variant)), value);
        } else {
            ASSERT_TRUE(std::holds_alternative<AgentRepoType>(variant)) << value;
            EXPECT_EQ(static_cast<unsigned>(std::get<AgentRepoType>(variant)), value);
        }
        EXPECT_EQ(RepoTypeUtility::_RepoTypeToStrMap.at(type), names[value]);
    }
    EXPECT_EQ(std::get<ServerRepoType>(RepoTypeUtility::GetRepoTypeVariant(RepoType::Azure)), ServerRepoType::Azure);
    EXPECT_EQ(std::get<AgentRepoType>(RepoTypeUtility::GetRepoTypeVariant(RepoType::Device)), AgentRepoType::Device);
    try {
        RepoTypeUtility::GetRepoTypeVariant(static_cast<RepoType>(11));
        FAIL() << "11 is no repository type";
    } catch (const orvik::exception::InvalidArgument& e) {
        EXPECT_NE(std::string(e.what()).find(" Unknown repoTypeVal[11]"), std::string::npos) << e.what();
    }
}

TEST(RepoTypeTest, ServerRepoTypeOfEachDestination)
{
    struct Case {
        AuthInfo::AuthType destination;
        ServerRepoType expected;
    };
    const std::vector<Case> cases = {
        {AuthInfo::None, ServerRepoType::Ksl},
        {AuthInfo::Vault, ServerRepoType::Krm},
        {AuthInfo::Krt, ServerRepoType::Ksl},
        {AuthInfo::VyreBackup, ServerRepoType::Vyre},
        {AuthInfo::S3, ServerRepoType::S3},
        {AuthInfo::PeerKrt, ServerRepoType::Ksl},
        {AuthInfo::Azure, ServerRepoType::Azure},
        {static_cast<AuthInfo::AuthType>(42), ServerRepoType::Ksl},
        {static_cast<AuthInfo::AuthType>(-1), ServerRepoType::Ksl},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::ServerRepoTypeUtility::GetServerRepoType(c.destination), c.expected) << c.destination;
    }
    for (const auto type : {ServerRepoType::Vyre, ServerRepoType::Ksl, ServerRepoType::Krm}) {
        EXPECT_FALSE(orvik::ServerRepoTypeUtility::isExternalCloudRepoType(type));
    }
    EXPECT_TRUE(orvik::ServerRepoTypeUtility::isExternalCloudRepoType(ServerRepoType::S3));
    EXPECT_TRUE(orvik::ServerRepoTypeUtility::isExternalCloudRepoType(ServerRepoType::Azure));
}

TEST(RepoTypeTest, LocalDestinationFollowsTheLaunchMode)
{
    struct Case {
        const char* launchMode; // nullptr: unset
        ServerRepoType expected;
    };
    for (const Case c : {Case{nullptr, ServerRepoType::Ksl}, Case{"KSL_VAULT", ServerRepoType::Krm},
                         Case{"VYRE", ServerRepoType::Ksl}}) {
        palisor::testing::runInForkedChild(
            [&] {
                c.launchMode ? ::setenv("SERVICE_LAUNCH_MODE", c.launchMode, 1) : ::unsetenv("SERVICE_LAUNCH_MODE");
            },
            [&] { EXPECT_EQ(orvik::ServerRepoTypeUtility::GetServerRepoType(AuthInfo::Local), c.expected); });
    }
    palisor::testing::runInForkedChild(
        [] { ::setenv("SERVICE_LAUNCH_MODE", "vault", 1); },
        [] {
            EXPECT_THROW(orvik::ServerRepoTypeUtility::GetServerRepoType(AuthInfo::Local),
                         orvik::exception::InvalidArgument);
            EXPECT_EQ(orvik::ServerRepoTypeUtility::GetServerRepoType(AuthInfo::Vault), ServerRepoType::Krm);
        });
}

TEST(CapabilitiesTest, AnnouncedAndEnabledCapabilities)
{
    EXPECT_EQ(orvik::CapabilitiesUtil::GetCompactCapabilityString(), "cap_compact");
    EXPECT_EQ(orvik::CapabilitiesUtil::GetSuspendResumeCapabilityString(), "cap_suspend_resume");
    EXPECT_EQ(orvik::CapabilitiesConfig::GetDefaultEnabledCapabilities(), std::vector<std::string>{"cap_compact"});

    struct Case {
        std::set<std::string> enabled;
        bool compact;
        bool suspendResume;
    };
    const std::vector<Case> cases = {
        {{"cap_compact"}, true, false},
        {{"cap_suspend_resume"}, false, true},
        {{"cap_compact", "cap_suspend_resume", "other"}, true, true},
        {{"CAP_COMPACT", "cap_compact "}, false, false},
        {{}, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvik::CapabilitiesUtil::IsCompactEnabled(c.enabled), c.compact);
        EXPECT_EQ(orvik::CapabilitiesUtil::IsSuspendResumeEnabled(c.enabled), c.suspendResume);
    }
}

TEST(CapabilitiesTest, TestHookAppendsToTheAgentList)
{
    const auto before = orvik::CapabilitiesConfig::GetCapabilitiesCheckInfo();
    EXPECT_EQ(before.agentCapabilities, (std::vector<std::string>{"cap_compact", "cap_suspend_resume"}));
    EXPECT_TRUE(before.requiredServerCapabilities.empty());
    // The hook changes process-wide state: use it in a child only.
    palisor::testing::runInForkedChild(
        [] {},
        [] {
            orvik::CapabilitiesConfig::_TestAddAgentCapability("cap_new");
            EXPECT_EQ(orvik::CapabilitiesConfig::GetCapabilitiesCheckInfo().agentCapabilities,
                      (std::vector<std::string>{"cap_compact", "cap_suspend_resume", "cap_new"}));
        });
}

} // namespace
