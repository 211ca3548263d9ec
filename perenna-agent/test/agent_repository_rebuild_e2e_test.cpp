// An agent repository that deduplicates on the agent, backed up through the real PalisorProxy
// against the stateful loopback backup server, which then asks for a Compact or a Rebuild: the
// next stream rebuilds the repository before it writes, and the backup after it stores nothing
// the server already holds and restores byte-exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "palisor/testing/command.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "support/repository_backups.h"
#include "support/worker_repository.h"
#include "task.pb.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/bucket_meta_format.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace {

namespace fs = std::filesystem;
namespace Task = DedupEngine::Grpc::Backup::Task;
using agent_test::RepositoryBackups;
using agent_test::WorkerRepository;
using DedupEngine::FileStateMachine::AgentFileState;
using DedupEngine::FileStateMachine::AgentStateMachine;

constexpr uint64_t MiB = 1024 * 1024;
const std::string SecondImage = agent_test::uniqueBlocks(6 * MiB, 90000);

// Every regular file below `dir` by its relative path, with its bytes.
std::map<std::string, std::string> treeOf(const fs::path& dir)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            tree[fs::relative(entry.path(), dir).string()] = palisor::testing::readFile(entry.path().string());
        }
    }
    return tree;
}

AgentFileState stateOf(const DedupEngine::RepositoryAgent& repository)
{
    return AgentStateMachine::LoadFileStateInfo(repository.getFileStatePath()).fileState;
}

// Two files backed up, the server then asks for `action`; `damage` acts on the repository.
void afterTwoBackups(Task::AgentAction action, const std::function<void(const DedupEngine::RepositoryAgent&)>& damage,
                     const std::function<void(WorkerRepository&, RepositoryBackups&, const std::string& image)>& body)
{
    palisor::testing::StatefulBackupService::Settings settings;
    settings.targetInfo.emplace("host", "h-1");
    agent_test::inWorkerRepository(
        false,
        [&](WorkerRepository& repo) {
            RepositoryBackups backups(repo);
            const std::string image = agent_test::uniqueBlocks(12 * MiB, 4000);
            ASSERT_NO_FATAL_FAILURE(backups.backup("vm/a.img", image));
            ASSERT_NO_FATAL_FAILURE(backups.backup("vm/b.img", SecondImage));
            ASSERT_EQ(backups.newChunks("vm/a.img"), image.size() / agent_test::SourceImage::BlockSize);
            damage(DedupEngine::RepositoryAgent(orvik::Path(repo.root)));
            repo.service.setAgentAction(action);
            body(repo, backups, image);
        },
        settings, DedupEngine::DedupSource::Agent);
}

// The stream after the rebuild reported it done; the repository is Ready and lists the cached
// files (the ones the server listed and the new one); the image backed up once more stores no
// chunk and restores byte-exact.
void expectRebuiltAndDeduplicating(WorkerRepository& repo, RepositoryBackups& backups, const std::string& image,
                                   Task::AgentAction action, size_t cachedFiles = 3)
{
    ASSERT_NO_FATAL_FAILURE(backups.backup("vm/c.img", image));
    EXPECT_EQ(repo.service.notifiedAgentActions(), std::vector<int>{action});
    const DedupEngine::RepositoryAgent repository{orvik::Path(repo.root)};
    EXPECT_EQ(stateOf(repository), AgentFileState::Ready);
    EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
    EXPECT_EQ(DedupEngine::RepoCachedFiles(repository.getDataPath()).load().size(), cachedFiles);
    EXPECT_EQ(backups.newChunks("vm/c.img"), 0u) << "the rebuilt repository found every chunk stored";
    const std::string restored = backups.restored("vm/c.img");
    ASSERT_EQ(restored.size(), image.size());
    EXPECT_TRUE(restored == image);
    EXPECT_TRUE(backups.restored("vm/a.img") == image);
}

// The server compacted the second file's version away: the rebuilt repository keeps what the first
// references and no longer offers the second one's chunks.
TEST(AgentRepositoryRebuildE2E, ACompactKeepsWhatTheCachedFilesReference)
{
    afterTwoBackups(
        Task::Compact, [](const DedupEngine::RepositoryAgent&) {},
        [](WorkerRepository& repo, RepositoryBackups& backups, const std::string& image) {
            repo.service.forgetCachedFile("vm/b.img");
            expectRebuiltAndDeduplicating(repo, backups, image, Task::Compact, 2);
            ASSERT_NO_FATAL_FAILURE(backups.backup("vm/d.img", SecondImage));
            EXPECT_EQ(backups.newChunks("vm/d.img"), SecondImage.size() / agent_test::SourceImage::BlockSize);
            EXPECT_TRUE(backups.restored("vm/d.img") == SecondImage);
        });
}

TEST(AgentRepositoryRebuildE2E, ARebuildAfterTheStateFileWasLostMakesItAgain)
{
    afterTwoBackups(
        Task::Rebuild,
        [](const DedupEngine::RepositoryAgent& repository) {
            ASSERT_TRUE(fs::remove(repository.getFileStatePath().str()));
        },
        [](WorkerRepository& repo, RepositoryBackups& backups, const std::string& image) {
            expectRebuiltAndDeduplicating(repo, backups, image, Task::Rebuild);
        });
}

// A damaged fingerprint segment sends the rebuild to the server's copy of the bucket metadata,
// which the data channel's I/O backend cannot hand out: the stream is refused with that error,
// the rebuild is rolled back and the live data stays as it was.
TEST(AgentRepositoryRebuildE2E, ARebuildThatNeedsTheServersBucketMetadataOverTheDataChannelRollsBack)
{
    std::map<std::string, std::string> before;
    afterTwoBackups(
        Task::Rebuild,
        [&](const DedupEngine::RepositoryAgent& repository) {
            const auto segments =
                DedupEngine::listFingerprintPaths(repository.getPoolPath(), DedupEngine::GroupID(1, 100));
            ASSERT_FALSE(segments.empty());
            std::string bytes = palisor::testing::readFile(segments.begin()->str());
            bytes[100] = static_cast<char>(bytes[100] ^ 0x5A);
            palisor::testing::writeFile(segments.begin()->str(), bytes);
            before = treeOf(repository.getDataPath().str());
        },
        [&](WorkerRepository& repo, RepositoryBackups&, const std::string&) {
            palisor::testing::expectError<orvik::exception::Exception>(
                [&] {
                    DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), nullptr,
                                                            {true, DedupAgent::BackupFileMode::Normal});
                },
                "not implemented");
            const DedupEngine::RepositoryAgent repository{orvik::Path(repo.root)};
            EXPECT_EQ(stateOf(repository), AgentFileState::Ready);
            EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
            EXPECT_EQ(treeOf(repository.getDataPath().str()), before);
            EXPECT_TRUE(repo.service.notifiedAgentActions().empty());
        });
}

// Where a rebuild is killed, and whether the next start then rolls it back or completes it.
struct Kill {
    const char* moment;
    bool completed;
};

class AgentRepositoryRebuildKill : public ::testing::TestWithParam<Kill> {};

// A compact rebuild in a process of its own, killed with SIGKILL at one moment of its file states.
// Until RebuildFlush the live data is untouched; the next stream's start finds the state the
// killed process left and rolls it back or completes it, and the repository then deduplicates
// and restores as before. A completed rebuild left out the file the server compacted away.
TEST_P(AgentRepositoryRebuildKill, TheNextStartFindsTheLiveDataWholeAndRollsBackOrCompletes)
{
    const Kill& kill = GetParam();
    std::map<std::string, std::string> before;
    afterTwoBackups(
        Task::None,
        [&](const DedupEngine::RepositoryAgent& repository) { before = treeOf(repository.getDataPath().str()); },
        [&](WorkerRepository& repo, RepositoryBackups& backups, const std::string& image) {
            repo.service.forgetCachedFile("vm/b.img");
            const auto ended = palisor::testing::runCommand(
                {PALISOR_INTERRUPTED_REBUILD_BIN, repo.root, std::to_string(repo.server.port()), kill.moment});
            ASSERT_EQ(ended.status, 128 + SIGKILL) << ended.err;
            const DedupEngine::RepositoryAgent repository{orvik::Path(repo.root)};
            if (!kill.completed) {
                EXPECT_EQ(treeOf(repository.getDataPath().str()), before);
            }

            ASSERT_NO_FATAL_FAILURE(backups.backup("vm/c.img", image));
            EXPECT_EQ(stateOf(repository), AgentFileState::Ready);
            EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
            EXPECT_EQ(DedupEngine::RepoCachedFiles(repository.getDataPath()).load().size(), kill.completed ? 2u : 3u);
            EXPECT_EQ(backups.newChunks("vm/c.img"), 0u);
            EXPECT_TRUE(backups.restored("vm/c.img") == image);
            EXPECT_TRUE(repo.service.notifiedAgentActions().empty());
        });
}

INSTANTIATE_TEST_SUITE_P(Moments, AgentRepositoryRebuildKill,
                         ::testing::Values(Kill{"area-written", false}, Kill{"before-flush", false},
                                           Kill{"between-renames", true}, Kill{"after-renames", true},
                                           Kill{"clearing", true}),
                         [](const ::testing::TestParamInfo<Kill>& info) {
                             std::string name = info.param.moment;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
