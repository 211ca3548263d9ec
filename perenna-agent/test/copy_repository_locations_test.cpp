#include "zelmdedup-agent/copy/copy_repository_locations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "orvik/exception/exception"
#include "orvik/resource_context/dedup_resource_context.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"

namespace {

using namespace DedupAgent::Copy;
using palisor::testing::expectError;
using palisor::testing::ScopedEnv;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

TEST(CopyRepositoryLocationsTest, TheBaseFollowsTheLaunchModeAndRootsTheConnection)
{
    const ScopedEnv account("DEFAULT_STORAGE", "0");
    {
        const ScopedEnv mode("SERVICE_LAUNCH_MODE", "KSN_COPY");
        EXPECT_EQ(getCopyRepoBase(), orvik::Path("/pv/copy"));
    }
    {
        const ScopedEnv mode("SERVICE_LAUNCH_MODE", std::nullopt);
        EXPECT_EQ(getCopyRepoBase(), orvik::Path("/pv_index/copy"));
        // The name's URL-safe Base64 ("cmVwb7_-", with both characters of its own) joins the id's
        // component.
        EXPECT_EQ(getCopyRepoRootByConnectionId("c1", std::string("repo\xbf\xfe"), "7"),
                  orvik::Path("/pv_index/copy/c1cmVwb7_-"));
        EXPECT_EQ(getCopyRepoRootByConnectionId("c1", std::nullopt, "0"), orvik::Path("/pv_index/copy/c1"));
        EXPECT_EQ(getCopyRepoRootByConnectionId("c1", std::nullopt, "7"), orvik::Path("/pv_index/copy/7/c1"));
    }
    {
        const ScopedEnv mode("SERVICE_LAUNCH_MODE", "ELSEWHERE");
        expectError<ex::InvalidArgument>([] { getCopyRepoBase(); }, "Unknown SERVICE_LAUNCH_MODE[ELSEWHERE]");
    }
    const orvik::Path root("/pv_index/copy/7/c1");
    EXPECT_EQ(getCopyRepoRootByCattFileState(getCattFileStatePath(root)), root);

    EXPECT_EQ(getCopyMetaBase("7"), orvik::Path("/pv/7/copy_meta_file"));
    EXPECT_EQ(getTmpCopyMetaBase(), orvik::Path("/pv/tmp/copy_meta_file"));
    EXPECT_EQ(getCopyMetaCloudDir("v-1"), orvik::Path("copy_meta_file/v-1"));
    EXPECT_EQ(getCopyMetaCloudPath("v-1", "meta.json"), orvik::Path("copy_meta_file/v-1/meta.json"));
}

// Names from outside stay one component below their base.
TEST(CopyRepositoryLocationsTest, NamesThatWouldLeaveTheirComponentAreRefused)
{
    const ScopedEnv account("DEFAULT_STORAGE", "0");
    for (const std::string bad : {"", "..", ".", "a/b", "/c1"}) {
        SCOPED_TRACE(bad);
        expectError<ex::InvalidArgument>([&] { getCopyRepoRootByConnectionId(bad, std::nullopt, "0"); },
                                         "invalid connection id[" + bad + "]");
        expectError<ex::InvalidArgument>([&] { getCopyRepoRootByConnectionId("c1", std::nullopt, bad); },
                                         "invalid account id[" + bad + "]");
        expectError<ex::InvalidArgument>([&] { getCopyRepoRootByConnectionId("c1", bad, "0"); },
                                         "invalid repository name[" + bad + "]");
        expectError<ex::InvalidArgument>([&] { getCopyMetaBase(bad); }, "invalid account id[" + bad + "]");
    }
}

TEST(CopyRepositoryLocationsTest, TargetMetaPathsInTheirThreeForms)
{
    const orvik::DedupResourceContext context("42", std::nullopt);
    struct Case {
        std::string given;
        std::optional<std::string> relative;
        std::string error;
    };
    const std::string dotted = "Invalid target_meta_path[%s].";
    const std::string plain = "Invalid target_meta_path[%s]";
    const std::vector<Case> cases{
        {"/pv/7/copy_meta_file/a/b", "a/b", ""},
        {"a/b", "a/b", ""},
        {"/pv/7/copy_meta_file", std::nullopt, plain},
        {"/pv/7/other/a", std::nullopt, dotted},
        {"/data/7/copy_meta_file/a", std::nullopt, dotted},
        {"/pv/7", std::nullopt, dotted},
        {"/pv/7/copy_meta_file/../x", std::nullopt, plain},
        {"a/../b", std::nullopt, plain},
        {"..", std::nullopt, plain},
        {"", std::nullopt, plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        if (c.relative) {
            EXPECT_EQ(toRelCopyTargetMetaPath(c.given, context), orvik::Path(*c.relative));
            EXPECT_EQ(toAbsCopyTargetMetaPath(c.given, context), orvik::Path("/pv/42/copy_meta_file/" + *c.relative));
            EXPECT_EQ(toRestoreTargetMetaPath(c.given, context), orvik::Path("42/copy_meta_file/" + *c.relative));
            continue;
        }
        std::string message = c.error;
        message.replace(message.find("%s"), 2, c.given);
        for (const auto convert : {toRelCopyTargetMetaPath, toAbsCopyTargetMetaPath, toRestoreTargetMetaPath}) {
            expectError<ex::InvalidArgument>([&] { convert(c.given, context); }, message);
        }
    }
}

// A copy repository is laid out once, with the table's state in a free Ready and its lock file,
// both private; a copy stream's worker takes it from there.
TEST(CopyRepositoryCreationTest, ACopyRepositoryIsLaidOutOnceAndReadyForACopyStream)
{
    palisor::testing::TempDir dir;
    const orvik::Path root(dir.path());
    ensureCopyRepository(root, DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(false),
                         orvik::AuthInfo::Krt);
    std::map<std::string, std::string> tree = palisor::testing::treeOf(dir.path());
    EXPECT_TRUE(tree["@data/catt_file_state"].starts_with("f 0600 ")) << tree["@data/catt_file_state"];
    EXPECT_EQ(tree["@data/catt_file_state.flock"], "f 0600 0");
    EXPECT_EQ(tree["@data/Pool"], "d 0775");
    EXPECT_TRUE(tree.contains("repo_info"));
    EXPECT_TRUE(tree.contains(".fully_created"));
    EXPECT_EQ(palisor::testing::readFile(getCattFileStatePath(root).str()).substr(64), R"(["ready",-1,""])");
    const auto info = DedupEngine::RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(root);
    EXPECT_EQ(info.getRepoType(), orvik::AgentRepoType::Copy);

    const std::string state = palisor::testing::readFile(getCattFileStatePath(root).str());
    ensureCopyRepository(root, DedupEngine::StorageAlgorithm::CreateDefaultWithEncryptFlag(true),
                         orvik::AuthInfo::Local);
    EXPECT_EQ(palisor::testing::treeOf(dir.path()), tree);
    EXPECT_EQ(palisor::testing::readFile(getCattFileStatePath(root).str()), state);

    using Machine = DedupAgent::FileStateMachine::ChunkAddressTranslationTableStateMachine;
    using S = DedupAgent::FileStateMachine::BasicFileState;
    Machine::EnterState(getCattFileStatePath(root), S::Ready, S::Write);
    EXPECT_EQ(Machine::LoadFileStateInfo(getCattFileStatePath(root)).fileState, S::Write);
}

} // namespace
