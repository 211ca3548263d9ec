/*
 * Drives the state record of a copy repository's address translation table through normal commits,
 * crashes and restarts. A start enters write, which first repairs what an earlier writer left, and
 * then prepares the write pool. A commit moves the record from write to write-flush and back
 * through two callbacks, and the tests stop it around the first one. The state found in the record
 * then decides whether the pending files are finished or dropped. Later checks read the record,
 * the write pool and a freshly loaded table.
 */
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/os/fs_util.h"
#include "orvik/process/process_util.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/forked_child.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_repository.h"
#include "zelmdedup-agent/copy/chunk_address_translation_table.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-engine/file_state_machine/file_state_file.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent::FileStateMachine;
using DedupAgent::Copy::ChunkAddressTranslationTable;
using DedupEngine::ChunkAddress;
using palisor::testing::expectError;
using Machine = ChunkAddressTranslationTableStateMachine;
using S = BasicFileState;
namespace ex = orvik::exception;
namespace fs = std::filesystem;

const ChunkAddress Source(1, 0, 5);
const ChunkAddress Committed(3, 9, 1);
// Differs from Committed in the last part alone, so a lookup of Source tells which of the two
// commits is in force.
const ChunkAddress Uncommitted(3, 9, 2);

class CattStateMachineTest : public ::testing::Test {
protected:
    CattStateMachineTest()
    {
        agent_test::createAgentRepository(_dir.path());
        create_catt_file_state(root());
    }

    orvik::Path root() const { return orvik::Path(_dir.path()); }
    orvik::Path statePath() const { return DedupAgent::Copy::getCattFileStatePath(root()); }
    // The first 64 bytes are the header; the text after them is the JSON record. A file shorter
    // than that makes substr throw.
    std::string body() const { return palisor::testing::readFile(statePath().str()).substr(64); }
    std::string readPool() const { return DedupEngine::Repository(root()).getPoolPath().str(); }
    std::string writePool() const { return DedupEngine::Repository(root()).getPoolWritePath().str(); }
    // Builds the record as the array of state name, pid and command that this process would write
    // as owner. A free record has -1 and an empty command instead.
    std::string ownedBody(const std::string& state) const
    {
        Json::Value json(Json::arrayValue);
        json.append(state);
        json.append(Json::Int(DedupEngine::FileStateMachine::currentPid()));
        json.append(DedupEngine::FileStateMachine::currentCommand());
        return orvik::fmt::to_string(json);
    }
    // Writes the file directly and so bypasses the checks on allowed transitions. This lets a test
    // plant a state, an owner or a name that EnterState would not produce.
    void writeBody(const std::string& text) const
    {
        ChunkAddressTranslationTableStateHeader header;
        DedupEngine::FileStateMachine::writeStateFile(statePath(), header, text);
    }
    // What a copy stream's engine does when it starts.
    void startCopyStream() const
    {
        // The state comes first: recovery runs while entering write and may clear the write pool,
        // so the pool is prepared only afterwards.
        Machine::EnterState(statePath(), S::Ready, S::Write);
        DedupEngine::RepositoryAgent(root()).prepareDataWrite();
    }
    // A stream that commits `Committed` and then maps the same source to `Uncommitted`, and
    // leaves the second commit at `crashAt` ("before flush done", "between callbacks") or ends
    // without it ("no commit").
    void writeAndStop(const std::string& crashAt) const
    {
        startCopyStream();
        ChunkAddressTranslationTable table(root());
        table.addMapping(Source, Committed);
        // The first commit runs to its end, so every stop below has a durable mapping to fall back
        // on.
        commit(table, nullptr);
        // The old mapping is removed before the same source is mapped again.
        table.removeMapping(Source, Committed);
        table.addMapping(Source, Uncommitted);
        if (crashAt == "no commit") {
            palisor::testing::writeFile(writePool() + "/stray", "left by the stream");
            return;
        }
        EXPECT_THROW(commit(table,
                            [&] {
                                // Entering write-flush before the throw marks the files as
                                // complete. Without it the record still says write, and the next
                                // start discards them.
                                if (crashAt == "between callbacks") {
                                    Machine::EnterState(statePath(), S::Write, S::WriteFlush);
                                }
                                throw std::runtime_error("crash");
                            }),
                     std::runtime_error);
    }
    void commit(ChunkAddressTranslationTable& table, std::function<void()> crash) const
    {
        // An empty crash function tests false and selects the normal first callback. A given one
        // replaces it and, by throwing, keeps the second callback from running.
        table.flushAndMoveUpdatedSet(
            crash ? crash : [&] { Machine::EnterState(statePath(), S::Write, S::WriteFlush); },
            [&] { Machine::EnterState(statePath(), S::WriteFlush, S::Write); });
    }
    std::optional<ChunkAddress> committedMapping() const
    {
        // A new table is loaded from the repository, so the answer comes from what was committed
        // and not from the writer's memory.
        return ChunkAddressTranslationTable(root()).queryMapping(Source);
    }

    palisor::testing::TempDir _dir;
};

TEST(CattStateNamesTest, NamesEdgesAndPlacesFollowTheTable)
{
    const std::vector<std::tuple<S, std::string, std::set<S>>> states{
        {S::Ready, "ready", {S::Write}},
        {S::Write, "write", {S::WriteFlush, S::WriteClear}},
        {S::WriteFlush, "write-flush", {S::Write, S::WriteClear}},
        {S::WriteClear, "write-clear", {S::Ready}},
    };
    // Names are checked in both directions, together with the complete set of next states.
    // Write-clear, for instance, leads to ready and nowhere else.
    for (const auto& [state, name, next] : states) {
        EXPECT_EQ(Machine::FileStateToStringImpl(state), name);
        EXPECT_EQ(Machine::StringToFileStateImpl(name), state);
        EXPECT_EQ(Machine::GetAllowedNextStatesImpl(state), next) << name;
    }
    const auto unknown = static_cast<S>(16);
    expectError<ex::InvalidArgument>([&] { Machine::FileStateToStringImpl(unknown); }, "invalid file state [16]");
    expectError<ex::InvalidArgument>([&] { Machine::GetAllowedNextStatesImpl(unknown); }, "Invalid currentState [16]");
    // Matching is exact: a capital letter, a trailing space, an empty name and an underscore for
    // the hyphen are all refused.
    for (const char* name : {"Write", "ready ", "", "write_flush"}) {
        expectError<ex::InvalidArgument>([&] { Machine::StringToFileStateImpl(name); },
                                         std::string("invalid file state string [") + name + "]");
    }

    const orvik::Path state = DedupAgent::Copy::getCattFileStatePath(orvik::Path("/pv_index/copy/c1"));
    EXPECT_EQ(state, orvik::Path("/pv_index/copy/c1/@data/catt_file_state"));
    EXPECT_EQ(Machine::GetFlockPathImpl(state), orvik::Path("/pv_index/copy/c1/@data/catt_file_state.flock"));
    // The way back from the state file to the repository root must undo getCattFileStatePath.
    EXPECT_EQ(DedupAgent::Copy::getCopyRepoRootByCattFileState(state), orvik::Path("/pv_index/copy/c1"));
}

TEST_F(CattStateMachineTest, ACreatedCopyRepositoryHoldsAFreeReadyRecordAndItsLockFile)
{
    EXPECT_EQ(body(), R"(["ready",-1,""])");
    const std::string image = palisor::testing::readFile(statePath().str());
    EXPECT_EQ(image.substr(0, 4), "rSta");
    EXPECT_EQ(palisor::testing::readFile(statePath().str() + ".flock"), "");
    EXPECT_TRUE(fs::is_directory(readPool()));
    expectError<ex::FileExist>([&] { create_catt_file_state(root()); },
                               "file [" + statePath().str() + "] should not exist");
    // The refused second creation must leave the existing record byte for byte as it was.
    EXPECT_EQ(palisor::testing::readFile(statePath().str()), image);

    startCopyStream();
    EXPECT_EQ(body(), ownedBody("write"));
    // Neither ready nor an unknown state can be rolled back. Both calls throw before the record
    // changes, which the last check of the body confirms.
    expectError<ex::InvalidArgument>(
        [&] {
            Machine::RollbackImpl(statePath(), {S::Ready, -1, ""});
        },
        "invalid rollback state ready");
    expectError<ex::InvalidArgument>(
        [&] {
            Machine::RollbackImpl(statePath(), {static_cast<S>(16), -1, ""});
        },
        "invalid rollback state unknown");
    EXPECT_EQ(body(), ownedBody("write"));
}

// Each start repairs what the previous writer left: an interrupted commit that had made its files
// durable is finished; anything else in the write pool is discarded.
TEST_F(CattStateMachineTest, AStartRecoversWhatTheLastStreamLeftBehind)
{
    struct Case {
        const char* stop;
        std::optional<ChunkAddress> mapping;
    };
    // Only the stop between the callbacks leaves the record at write-flush, so there alone the
    // second commit survives and Source leads to Uncommitted. The other two stops fall back to
    // Committed.
    const std::vector<Case> cases{
        {"no commit", Committed},
        {"before flush done", Committed},
        {"between callbacks", Uncommitted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stop);
        // Emptying the read pool and freeing the record keep the mapping of one case from showing
        // up in the next.
        fs::remove_all(readPool());
        fs::create_directories(readPool());
        writeBody(R"(["ready",-1,""])");
        writeAndStop(c.stop);

        // The record still says write with this process as owner. That does not count as busy, so
        // the start goes on to recovery.
        startCopyStream();
        EXPECT_EQ(body(), ownedBody("write"));
        EXPECT_TRUE(fs::is_empty(writePool()));
        EXPECT_FALSE(ChunkAddressTranslationTable::GetUpdatedSetFilePath(root()).exists());
        EXPECT_EQ(committedMapping(), c.mapping);
    }
}

TEST_F(CattStateMachineTest, RecoveryWithoutAWritePool)
{
    // Write-clear leads on to ready, from which the start can enter write as usual.
    writeBody(ownedBody("write-clear"));
    startCopyStream();
    EXPECT_EQ(body(), ownedBody("write"));

    // A write-flush whose write pool is gone had moved everything before it was cleared.
    Machine::EnterState(statePath(), S::Write, S::WriteFlush);
    fs::remove_all(writePool());
    startCopyStream();
    EXPECT_EQ(body(), ownedBody("write"));
}

// A recovery killed right after it removed the updated-set file had moved and synced every file of
// the commit: the next start counts the move as done and reaches write with that commit.
TEST_F(CattStateMachineTest, ARecoveryKilledAfterRemovingTheUpdatedSetIsFinishedByTheNextStart)
{
    // The writer ends between the callbacks of its second commit.
    palisor::testing::runInForkedChild([] {}, [&] { writeAndStop("between callbacks"); });
    // The hook below captures nothing, so the path has to live in a static. It is assigned
    // separately because a static initializer would run just once, even if the test is repeated in
    // one process.
    static std::string updatedSet;
    updatedSet = ChunkAddressTranslationTable::GetUpdatedSetFilePath(root()).str();
    ASSERT_TRUE(fs::exists(updatedSet));
    const pid_t recovery = ::fork();
    ASSERT_GE(recovery, 0);
    if (recovery == 0) {
        // The hook is asked at I/O calls. Once the updated-set file is gone, the next such call
        // kills the child; until then it returns 0 and lets the call proceed.
        orvik::os::setIoFaultHook([](orvik::os::IoCall, int, size_t&) {
            if (!fs::exists(updatedSet)) {
                ::raise(SIGKILL);
            }
            return 0;
        });
        // An exception must not carry the child back into the test framework. A child that gets
        // past this block exits normally, and the parent then fails on the missing SIGKILL.
        try {
            startCopyStream();
        } catch (...) {
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(recovery, &status, 0), recovery);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_FALSE(fs::exists(updatedSet));
    // The kill fell after the removal but before the next state was recorded. Only the start of
    // the text is compared, since the rest names the dead child and not this process.
    EXPECT_TRUE(body().starts_with(R"(["write-flush",)")) << body();

    startCopyStream();
    EXPECT_EQ(body(), ownedBody("write"));
    EXPECT_TRUE(fs::is_empty(writePool()));
    EXPECT_EQ(committedMapping(), Uncommitted);
}

TEST_F(CattStateMachineTest, ALiveOtherOwnerIsBusyAndAForeignNameIsRefused)
{
    Json::Value json(Json::arrayValue);
    json.append("write");
    // Pid 1 is alive for as long as the system runs, and its real command line is recorded with
    // it, so the owner passes as living.
    json.append(1);
    json.append(orvik::process::getProcCmd(1));
    writeBody(orvik::fmt::to_string(json));
    // Prepares the write pool without entering a state, because the planted record already belongs
    // to the other process.
    DedupEngine::RepositoryAgent(root()).prepareDataWrite();
    palisor::testing::writeFile(writePool() + "/in-use", "owned by the live writer");
    const std::string before = palisor::testing::readFile(statePath().str());
    expectError<ex::DedupEngine::ServerBusy>([&] { startCopyStream(); }, "pid[1] busy doing action[2]");
    EXPECT_EQ(palisor::testing::readFile(statePath().str()), before);
    // Recovery would have removed this file, so its survival shows that the busy start stopped
    // before any cleanup.
    EXPECT_TRUE(fs::exists(writePool() + "/in-use"));

    // With this process as owner the busy check does not apply, and the start fails on the unknown
    // name itself.
    writeBody(ownedBody("Write"));
    expectError<ex::InvalidArgument>([&] { startCopyStream(); }, "invalid file state string [Write]");
}

} // namespace
