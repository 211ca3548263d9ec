// Power cuts through a copy repository's translation-table commit and through the recovery that
// finishes an interrupted one: once the commit point was passed, every cut leaves the new mapping.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "orvik/os/fs_util.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/io_faults.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_repository.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/repository/repository_agent.h"

namespace {

using DedupAgent::Copy::ChunkAddressTranslationTable;
using DedupEngine::ChunkAddress;
using Machine = DedupAgent::FileStateMachine::ChunkAddressTranslationTableStateMachine;
using S = DedupAgent::FileStateMachine::BasicFileState;
using palisor::testing::PowerCut;
namespace fs = std::filesystem;

const ChunkAddress Source(1, 0, 5);
const ChunkAddress Previous(3, 9, 1);
const ChunkAddress Next(3, 9, 2);
constexpr int MaxSteps = 512;

class CopyCommitPowerCutTest : public ::testing::Test {
protected:
    CopyCommitPowerCutTest()
    {
        fs::create_directory(_root);
        agent_test::createAgentRepository(_root);
        DedupAgent::FileStateMachine::create_catt_file_state(root());
        startCopyStream();
        ChunkAddressTranslationTable table(root());
        table.addMapping(Source, Previous);
        commit(table, [] {});
        Machine::EnterState(statePath(), S::Write, S::WriteClear);
        DedupAgent::FileStateMachine::clear_copy_write_repo(root());
        Machine::EnterState(statePath(), S::WriteClear, S::Ready);
    }

    orvik::Path root() const { return orvik::Path(_root); }
    orvik::Path statePath() const { return DedupAgent::Copy::getCattFileStatePath(root()); }
    // What a copy stream's engine does when it starts: a dead writer's state is recovered first.
    void startCopyStream() const
    {
        Machine::EnterState(statePath(), S::Ready, S::Write);
        DedupEngine::RepositoryAgent(root()).prepareDataWrite();
    }
    // The worker's commit; `committed` runs once the state file says WriteFlush.
    void commit(ChunkAddressTranslationTable& table, const std::function<void()>& committed) const
    {
        table.flushAndMoveUpdatedSet(
            [&] {
                Machine::EnterState(statePath(), S::Write, S::WriteFlush);
                committed();
            },
            [&] { Machine::EnterState(statePath(), S::WriteFlush, S::Write); });
    }
    // The stream that maps the source anew and commits it.
    void remapAndCommit(const std::function<void()>& committed) const
    {
        ChunkAddressTranslationTable table(root());
        table.removeMapping(Source, Previous);
        table.addMapping(Source, Next);
        commit(table, committed);
    }
    // What the next stream reads after its start recovered the repository.
    std::optional<ChunkAddress> mappingAfterRestart() const
    {
        startCopyStream();
        return ChunkAddressTranslationTable(root()).queryMapping(Source);
    }
    // A copy of the repository as it is now, to start each cut from; taken once the trash bin's detached removal
    // has emptied the bin, since an entry vanishing under the copy fails it.
    void save(const std::string& to) const
    {
        const std::string bin = DedupEngine::RepositoryAgent(root()).getTrashbinPath().str();
        ASSERT_TRUE(palisor::testing::eventually([&] { return fs::is_empty(bin); })) << bin;
        fs::copy(_root, to, fs::copy_options::recursive);
    }
    // The trash bin's detached removal of an earlier round may still be deleting inside the tree, so a
    // removal that meets an entry vanishing under it goes round again.
    void restore(const std::string& from) const
    {
        std::error_code error;
        for (int attempt = 0; attempt < 100; ++attempt) {
            fs::remove_all(_root, error);
            if (!error) {
                break;
            }
        }
        ASSERT_FALSE(error) << error.message();
        fs::copy(from, _root, fs::copy_options::recursive);
    }

    palisor::testing::TempDir _dir;
    const std::string _root = _dir / "repo";
    const std::string _marks = _dir / "marks";
};

// A cut before the commit point leaves the previous mapping; one at or after it, the next mapping,
// also when the cut comes after the commit returned.
TEST_F(CopyCommitPowerCutTest, EveryCutPastTheCommitPointKeepsTheCommit)
{
    const std::string start = _dir / "start";
    save(start);
    const std::string committedMark = _marks + "/committed";
    fs::create_directory(_marks);
    for (int n = 1; n <= MaxSteps; ++n) {
        SCOPED_TRACE("power cut before step " + std::to_string(n));
        restore(start);
        fs::remove(committedMark);
        const std::optional<PowerCut> cut = palisor::testing::runPowerCutAt<orvik::os::setIoFaultHook>(n, _root, [&] {
            startCopyStream();
            remapAndCommit([&] { std::ofstream(committedMark) << "past the commit point"; });
        });
        ASSERT_TRUE(cut.has_value());
        // Past the commit point once WriteFlush is on disk, whether or not the writer heard so.
        const bool committed =
            fs::exists(committedMark) || Machine::LoadFileStateInfo(statePath()).fileState == S::WriteFlush;
        EXPECT_EQ(mappingAfterRestart(), committed ? Next : Previous);
        if (*cut == PowerCut::AfterReturn) {
            EXPECT_TRUE(committed);
            return;
        }
    }
    ADD_FAILURE() << "the commit took more than " << MaxSteps << " steps";
}

// A commit stopped after its commit point is finished by the next start; cuts during that
// recovery, and after it returned, never lose it.
TEST_F(CopyCommitPowerCutTest, EveryCutOfTheRecoveryKeepsTheCommit)
{
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        startCopyStream();
        remapAndCommit([] { ::_exit(0); });
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(ChunkAddressTranslationTable::GetUpdatedSetFilePath(root()).exists());
    const std::string interrupted = _dir / "interrupted";
    save(interrupted);
    for (int n = 1; n <= MaxSteps; ++n) {
        SCOPED_TRACE("power cut before step " + std::to_string(n));
        restore(interrupted);
        const std::optional<PowerCut> cut =
            palisor::testing::runPowerCutAt<orvik::os::setIoFaultHook>(n, _root, [&] { startCopyStream(); });
        ASSERT_TRUE(cut.has_value());
        EXPECT_EQ(mappingAfterRestart(), Next);
        if (*cut == PowerCut::AfterReturn) {
            return;
        }
    }
    ADD_FAILURE() << "the recovery took more than " << MaxSteps << " steps";
}

} // namespace
