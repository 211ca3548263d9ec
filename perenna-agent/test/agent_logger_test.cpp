/*
 * Checks the tags, the directory and the set-up of the agent's log. The tags vary with the
 * repository kind, while the directory comes from the VYRE_WORKING_SPACE variable and is the same
 * for a kind as for none. The last two tests set that variable for their own scope.
 */
#include "zelmdedup-agent/util/agent_logger.h"

#include <gtest/gtest.h>

#include "orvik/logger.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::AgentRepoType;

TEST(AgentLogger, TagsNameTheRepositoryKind)
{
    struct Case {
        std::optional<AgentRepoType> kind;
        const char* engine;
        const char* cbt;
    };
    // An unset kind is valid input and gets tags of its own, with unknown_agent.
    const Case cases[] = {
        {AgentRepoType::Device, "orvik_dedup::device_agent::", "orvik_dedup_cbt::device_agent::"},
        {AgentRepoType::Copy, "orvik_dedup::copy_agent::", "orvik_dedup_cbt::copy_agent::"},
        {AgentRepoType::SaasRetention, "orvik_dedup::saasretention_agent::", "orvik_dedup_cbt::saasretention_agent::"},
        {AgentRepoType::M365, "orvik_dedup::m365_agent::", "orvik_dedup_cbt::m365_agent::"},
        {AgentRepoType::GW, "orvik_dedup::gw_agent::", "orvik_dedup_cbt::gw_agent::"},
        {AgentRepoType::FS, "orvik_dedup::fs_agent::", "orvik_dedup_cbt::fs_agent::"},
        {std::nullopt, "orvik_dedup::unknown_agent::", "orvik_dedup_cbt::unknown_agent::"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DedupAgent::getLogTag(c.kind), c.engine);
        EXPECT_EQ(DedupAgent::getCbtLogTag(c.kind), c.cbt);
    }
}

TEST(AgentLogger, EveryKindSharesTheWorkingSpaceLogDirectory)
{
    const palisor::testing::TempDir workspace;
    // Declared after the directory, so the variable is restored before the directory goes.
    const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace.path());
    EXPECT_EQ(DedupAgent::getLogDirPath(std::nullopt).str(), workspace / "log");
    EXPECT_EQ(DedupAgent::getLogDirPath(AgentRepoType::Device), DedupAgent::getLogDirPath(std::nullopt));
}

TEST(AgentLogger, AFailedSetUpIsLoggedNotThrown)
{
    const palisor::testing::TempDir workspace;
    // No "log" directory: the log file cannot be opened.
    const palisor::testing::ScopedEnv env("VYRE_WORKING_SPACE", workspace / "missing");
    EXPECT_NO_THROW(DedupAgent::InitLogger(AgentRepoType::FS));
    // Tears the default logger down while the variable and the directory are still in place.
    Logger::Destroy(Logger::DEFAULT_FLAG);
}

} // namespace
