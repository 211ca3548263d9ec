/*
 * Exercises the state file that guards an agent repository: which transitions are allowed, which
 * process owns the record, and how work left by a dead process is completed or discarded. Each
 * fixture test gets a fresh repository in its own temporary directory. The crash tests let a child
 * process walk through the states and die by SIGKILL, then call EnterState() from Ready in the
 * parent and compare the files with what the recorded state demands. The state is recorded before
 * the matching flush or clear runs, which is what tells the next process how to recover.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/fmt/json.h"
#include "orvik/process/process_util.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "repository/bucket_id_high_water.h"
#include "support/agent_repository_test_support.h"
#include "support/bucket_meta_test_support.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using namespace DedupEngine::FileStateMachine;
using agent_repo_test::putFile;
using agent_repo_test::runUntilKilled;
namespace ex = orvik::exception;
namespace fs = std::filesystem;
using S = AgentFileState;

namespace {

// The hook receives just the number of steps done, so the step to die at is kept here. It is set
// in the child, and the parent's copy stays untouched.
size_t killAtStep = 0;

// SIGKILL cannot be caught, so no destructor or cleanup runs and the files stay exactly as the
// last step left them.
void killAtConfiguredStep(size_t stepsDone)
{
    if (stepsDone == killAtStep) {
        ::raise(SIGKILL);
    }
}

// Sets where the flush of this (child) process dies; 0 dies before the first step.
void dieAfterSteps(size_t steps)
{
    killAtStep = steps;
    setFlushStepHook(&killAtConfiguredStep);
    // Zero is handled here, without relying on the hook being called before the first step.
    if (steps == 0) {
        ::raise(SIGKILL);
    }
}

class AgentStateMachineTest : public ::testing::Test {
protected:
    AgentStateMachineTest() : repository(agent_repo_test::createAgentRepository(dir.path())) {}

    orvik::Path statePath() const { return repository.getFileStatePath(); }
    orvik::Path inData(const std::string& rel) const { return orvik::Path(repository.getDataPath()).join(rel); }
    orvik::Path inWrite(const std::string& rel) const { return orvik::Path(repository.getDataWritePath()).join(rel); }
    AgentStateMachine::FileStateInfo record() const { return AgentStateMachine::LoadFileStateInfo(statePath()); }
    // The whole file as bytes: a 64-byte header, then the JSON body. Tests cut at 64 to compare
    // the body and keep full copies to show that a refused call changed nothing.
    std::string stateText() const { return palisor::testing::readFile(statePath().str()); }

    // Declared before repository, whose initializer uses dir.path(); swapping the two would read
    // an unconstructed object.
    palisor::testing::TempDir dir;
    RepositoryAgent repository;
};

// New files and replacements of committed ones, staged with their commit file.
const std::map<std::string, std::string> stagedFiles{
    {"Pool/3/0/1.buk", "new bucket"},
    {"Pool/3/0/0.inf", "new meta"},
    {"repo_cached_files", "replaced cached files"},
    {"sample.index", "replaced sample index"},
};

// Needs prepareDataWrite() first. The commit items name the paths in the write area, where the
// files lie now, and WriteFlush() moves each to the same relative path in the data directory.
void stage(const RepositoryAgent& repository)
{
    CommitSet items;
    for (const auto& [rel, content] : stagedFiles) {
        const orvik::Path path = orvik::Path(repository.getDataWritePath()).join(rel);
        putFile(path, content);
        items.insert({CommitType::Move, path});
    }
    SaveCommitInfo(repository, items);
}

} // namespace

TEST(AgentFileStateTest, NamesRoundTripAndEdgesFollowTheTable)
{
    // The name check walks all enumerators and so picks up a new state by itself; the edge table
    // below has to be extended by hand.
    for (size_t i = 0; i < AgentFileState_traits::size; ++i) {
        const S state = AgentFileState_traits::values[i];
        EXPECT_EQ(AgentStateMachine::StringToFileStateImpl(AgentStateMachine::FileStateToStringImpl(state)), state);
    }
    try {
        AgentStateMachine::StringToFileStateImpl("ready");
        ADD_FAILURE() << "lower-case name accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "AgentFileState_traits::from_string_view_or_throw(): invalid argument");
    }
    // Ready is 1 and Write is 2, as the messages in the other tests show, so 3 is no single state.
    EXPECT_THROW(AgentStateMachine::FileStateToStringImpl(static_cast<S>(3)), std::runtime_error);

    // WriteFlush may go back to Write, so a backup can make a checkpoint and carry on.
    // RebuildFlush has no way back to Rebuild, and Ready is reached through one of the two Clear
    // states.
    const std::map<S, std::set<S>> edges{
        {S::Ready, {S::Write, S::Rebuild}},
        {S::Write, {S::WriteFlush, S::WriteClear, S::Rebuild}},
        {S::WriteFlush, {S::Write, S::WriteClear}},
        {S::WriteClear, {S::Ready}},
        {S::Rebuild, {S::RebuildFlush, S::RebuildClear}},
        {S::RebuildFlush, {S::RebuildClear}},
        {S::RebuildClear, {S::Ready, S::Write}},
    };
    for (const auto& [state, next] : edges) {
        EXPECT_EQ(AgentStateMachine::GetAllowedNextStatesImpl(state), next);
    }
    expectError<ex::InvalidArgument>([] { AgentStateMachine::GetAllowedNextStatesImpl(static_cast<S>(0x80)); },
                                     "Invalid currentState [128]");
    EXPECT_EQ(AgentStateMachine::GetFlockPathImpl(orvik::Path("/r/agent_file_state")),
              orvik::Path("/r/agent_file_state.flock"));
}

TEST_F(AgentStateMachineTest, FreshStateFileIsTheFreeReadyRecordAndTransitionsNameTheCaller)
{
    EXPECT_EQ(stateText().substr(0, 4), "aGst");
    // The body is [state, pid, command]; pid -1 with no command marks a record that nobody owns.
    EXPECT_EQ(stateText().substr(64), R"(["Ready",-1,""])");
    EXPECT_TRUE(fs::exists(AgentStateMachine::GetFlockPathImpl(statePath()).str()));

    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    EXPECT_EQ(record().fileState, S::Write);
    EXPECT_EQ(record().lastAccessedPid, ::getpid());
    EXPECT_FALSE(record().command.empty());

    const std::string before = stateText();
    // WriteFlush to Write is an allowed edge, so what refuses this call is the record itself,
    // which says Write (2) and not WriteFlush (4).
    expectError<ex::InvalidArgument>([&] { AgentStateMachine::EnterState(statePath(), S::WriteFlush, S::Write); },
                                     "expected state mismatch, expected[4], actual[2]");
    // Here the expected state is right but the edge is missing: Write has to pass through
    // WriteClear to reach Ready.
    expectError<ex::InvalidArgument>([&] { AgentStateMachine::EnterState(statePath(), S::Write, S::Ready); },
                                     "invalid next state based on expected current state [2]");
    EXPECT_EQ(stateText(), before);

    AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
    AgentStateMachine::EnterState(statePath(), S::WriteClear, S::Ready);
    // An orderly return to Ready drops the pid and command, which makes the body equal to that of
    // a fresh file.
    EXPECT_EQ(stateText().substr(64), R"(["Ready",-1,""])");
    expectError<ex::FileExist>([&] { AgentStateMachine::CreateFileState(statePath()); },
                               "file [" + statePath().str() + "] should not exist");
}

TEST_F(AgentStateMachineTest, LiveOwnerIsBusyAndDeadOwnerIsRolledBack)
{
    // The two pipes keep the processes in step: the child reports that it has entered Rebuild,
    // then stays alive until the parent has made its checks and writes a byte back.
    int toChild[2];
    int toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char byte = 0;
        try {
            AgentStateMachine::EnterState(statePath(), S::Ready, S::Rebuild);
            // Stays 0 when EnterState() throws, so the parent fails its assertion and does not
            // wait for a state that was never entered.
            byte = 1;
        } catch (...) {
        }
        (void)!::write(toParent[1], &byte, 1);
        (void)!::read(toChild[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    ASSERT_EQ(byte, 1);
    const std::string owned = stateText();
    // The parent asks for Ready while the record says Rebuild (16). As the owner lives, the answer
    // is ServerBusy and no rollback is tried.
    expectError<ex::DedupEngine::ServerBusy>([&] { AgentStateMachine::EnterState(statePath(), S::Ready, S::Write); },
                                             "pid[" + std::to_string(child) + "] busy doing action[16]");
    EXPECT_THROW(AgentStateMachine::TakeOwnership(statePath()), ex::DedupEngine::ServerBusy);
    EXPECT_THROW(AgentStateMachine::FinishUnfinishedState(statePath()), ex::DedupEngine::ServerBusy);
    // None of the three refused calls may touch the record of a live owner.
    EXPECT_EQ(stateText(), owned);

    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    int status = 0;
    // The child must be reaped and not merely ended, because a zombie still holds its pid.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    for (const int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) {
        ::close(fd);
    }

    // The owner is gone: continuing its state is refused until this process owns it.
    expectError<ex::InvalidArgument>(
        [&] { AgentStateMachine::EnterState(statePath(), S::Rebuild, S::RebuildFlush); },
        "invalid state change by new process but not starting from Ready, expected[16], actual[16]");
    // Returns the state found and writes this process's pid into the record, after which the
    // ordinary edges out of Rebuild are open to it.
    EXPECT_EQ(AgentStateMachine::TakeOwnership(statePath()), S::Rebuild);
    EXPECT_EQ(record().lastAccessedPid, ::getpid());
    // RebuildClear is left unfinished on purpose, as the starting point for the next step.
    AgentStateMachine::EnterState(statePath(), S::Rebuild, S::RebuildClear);

    // From Ready, the unfinished state (now this process's own) is rolled back first.
    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    EXPECT_EQ(record().fileState, S::Write);
}

TEST_F(AgentStateMachineTest, DamagedRecordsAreRefused)
{
    AgentStateHeader header;
    // These bodies are well-formed JSON of the wrong shape, one with four entries and one with the
    // pid as a string. They give InvalidArgument, whereas a body that fails its CRC gives
    // DataCorrupt.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(["Ready",-1,"",1])", "invalid file state [4], should be [3] entries."},
        {R"(["Ready","-1",""])", "invalid file state isString[1], isInt[0], isString[1]"},
    };
    for (const auto& [body, message] : cases) {
        writeStateFile(statePath(), header, body);
        expectError<ex::InvalidArgument>([&] { AgentStateMachine::EnterState(statePath(), S::Ready, S::Write); },
                                         message);
    }
    // A stored length beyond the file is refused without allocating it.
    writeStateFile(statePath(), header, R"(["Ready",-1,""])");
    std::string image = stateText();
    // The header is loaded from the file just written and the size alone is set anew, which aims
    // the test at the length check. The body has 15 bytes, while the header now claims 2^44 =
    // 17592186044416.
    AgentStateHeader forged(orvik::ScopedFd(statePath(), O_RDONLY), OpenAction::Read);
    forged.setDataSize(uint64_t{1} << 44);
    // Replaces exactly the 64 header bytes, so the body that follows keeps its place and content.
    image.replace(0, 64, std::string(forged.output(), 64));
    palisor::testing::writeFile(statePath().str(), image);
    expectError<ex::DataCorrupt>([&] { AgentStateMachine::EnterState(statePath(), S::Ready, S::Write); },
                                 "Failed to read file state, size not enough read_len:[15], data_size[17592186044416]");
}

// The pid of a child that has already been reaped.
pid_t deadPid()
{
    const pid_t child = ::fork();
    // The child leaves through _exit(), so it neither goes on with the test nor runs the exit
    // handlers inherited from the parent.
    if (child == 0) {
        ::_exit(0);
    }
    ::waitpid(child, nullptr, 0);
    return child;
}

// A rollback leaves Ready naming the process that rolled back: free once that process is gone,
// busy while it lives.
TEST_F(AgentStateMachineTest, ReadyRecordNamingAnotherProcessIsFreeOnlyWhenItIsGone)
{
    // Writes a Ready record that names a chosen process, which an orderly return to Ready would
    // not leave behind.
    const auto readyOwnedBy = [&](pid_t pid, const std::string& command) {
        Json::Value body(Json::arrayValue);
        body.append("Ready");
        body.append(Json::Int(pid));
        body.append(command);
        AgentStateHeader header;
        writeStateFile(statePath(), header, orvik::fmt::to_string(body));
    };
    // The command is that of this running process, yet the record counts as free: a pid that no
    // longer exists is enough.
    readyOwnedBy(deadPid(), currentCommand());
    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    EXPECT_EQ(record().lastAccessedPid, ::getpid());

    // Pid 1 runs as long as the system does. Its real command line is stored as well, so the
    // record agrees with the live process in both fields. The action in the message is 1, for
    // Ready.
    readyOwnedBy(1, orvik::process::getProcCmd(1));
    expectError<ex::DedupEngine::ServerBusy>([&] { AgentStateMachine::EnterState(statePath(), S::Ready, S::Write); },
                                             "pid[1] busy doing action[1]");
}

TEST_F(AgentStateMachineTest, StateAndLockFilesAreMadeOnceAndRebuiltOnlyWhenUnlocked)
{
    // A body that no longer matches its CRC.
    std::string image = stateText();
    // Byte 64 is the opening bracket, so this overwrites the quote before the state name and
    // leaves the header as it was.
    image[65] = 'X';
    palisor::testing::writeFile(statePath().str(), image);
    EXPECT_THROW(AgentStateMachine::EnterState(statePath(), S::Ready, S::Write), ex::DataCorrupt);

    // The lock file of the lost state file is still there: the state file is written, then the
    // lock file is refused.
    const orvik::Path flockPath = AgentStateMachine::GetFlockPathImpl(statePath());
    fs::remove(statePath().str());
    EXPECT_THROW(AgentStateMachine::CreateFileState(statePath()), ex::FileExist);
    // Although the call threw, the state file is in place and readable, which shows that it is
    // written before the lock file is made.
    EXPECT_EQ(record().fileState, S::Ready);

    fs::remove(statePath().str());
    {
        // While the lock is held, RebuildFileState() has to fail before it writes anything;
        // otherwise it would put a free record under a process that is still at work.
        const orvik::ScopedFlock held(flockPath, LOCK_EX, true);
        EXPECT_THROW(AgentStateMachine::RebuildFileState(statePath()), ex::Locked);
        EXPECT_FALSE(fs::exists(statePath().str()));
    }
    // With both files gone, the rebuild has to create the lock file as well as the state file.
    fs::remove(flockPath.str());
    AgentStateMachine::RebuildFileState(statePath());
    EXPECT_TRUE(fs::exists(flockPath.str()));
    EXPECT_EQ(stateText().substr(64), R"(["Ready",-1,""])");
    // Rebuilding replaces a lost state file; one that exists is refused, just as CreateFileState()
    // refuses it.
    expectError<ex::FileExist>([&] { AgentStateMachine::RebuildFileState(statePath()); },
                               "file [" + statePath().str() + "] should not exist");
}

// A backup killed after k of n moves of a checkpoint: the next entry completes the moves and
// discards the write area.
TEST_F(AgentStateMachineTest, CheckpointKilledAfterSomeMovesIsCompletedByTheNextProcess)
{
    const size_t n = stagedFiles.size();
    // With four staged files this dies after 0, 1, 3 and 4 moves: before the first, after the
    // first, with one left, and with none left.
    for (const size_t k : {size_t{0}, size_t{1}, n - 1, n}) {
        SCOPED_TRACE("killed after " + std::to_string(k) + " moves");
        // The old contents are put back in each round. Without that, the replacements moved in an
        // earlier round would satisfy the content checks below.
        putFile(inData("repo_cached_files"), "old cached files");
        putFile(inData("sample.index"), "old sample index");
        runUntilKilled([&] {
            AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
            repository.prepareDataWrite();
            stage(repository);
            // From here on the record says that the commit is to be completed. A process that died
            // one line earlier, still in Write, would have its staged files discarded.
            AgentStateMachine::EnterState(statePath(), S::Write, S::WriteFlush);
            dieAfterSteps(k);
            AgentStateMachine::WriteFlush(repository, false);
        });
        // Holds even after all four moves: WriteFlush() moves files and leaves the change of state
        // to its caller.
        EXPECT_EQ(record().fileState, S::WriteFlush);

        // The call expects Ready although the record says WriteFlush. As the owner is dead, the
        // recorded state is worked off first, and then the requested change to Write is made.
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
        EXPECT_EQ(record().fileState, S::Write);
        EXPECT_EQ(record().lastAccessedPid, ::getpid());
        for (const auto& [rel, content] : stagedFiles) {
            EXPECT_EQ(palisor::testing::readFile(inData(rel).str()), content) << rel;
        }
        EXPECT_TRUE(agent_repo_test::isMissingOrEmpty(repository.getDataWritePath()));
        // Walks back to a free Ready record so that the next round's child can start from it.
        AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
        AgentStateMachine::EnterState(statePath(), S::WriteClear, S::Ready);
    }
}

// A flush refused for a file its commit left out, its process gone: the next entry completes the
// commit and discards the rest, instead of refusing it again at every start.
TEST_F(AgentStateMachineTest, AFlushRefusedForALeftoverIsCompletedByTheNextProcess)
{
    runUntilKilled([&] {
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
        repository.prepareDataWrite();
        stage(repository);
        // This file is in the write area but not among the commit items, which is what makes
        // WriteFlush() refuse.
        putFile(inWrite("Pool/3/0/2.buk"), "left out of the commit");
        AgentStateMachine::EnterState(statePath(), S::Write, S::WriteFlush);
        try {
            AgentStateMachine::WriteFlush(repository, false);
        } catch (const ex::Exception&) {
            // Refused: the state stays in WriteFlush.
        }
        ::raise(SIGKILL);
    });
    ASSERT_EQ(record().fileState, S::WriteFlush);

    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    EXPECT_EQ(record().fileState, S::Write);
    for (const auto& [rel, content] : stagedFiles) {
        EXPECT_EQ(palisor::testing::readFile(inData(rel).str()), content) << rel;
    }
    // The file left out was never committed, so recovery must drop it and not carry it into the
    // data directory with the others.
    EXPECT_FALSE(fs::exists(inData("Pool/3/0/2.buk").str()));
    EXPECT_TRUE(agent_repo_test::isMissingOrEmpty(repository.getDataWritePath()));
}

TEST_F(AgentStateMachineTest, WriteFlushChecksItemsAndLeftovers)
{
    // Nothing has been staged, so there is no commit file to read.
    expectError<ex::FileNotExist>([&] { AgentStateMachine::WriteFlush(repository, false); }, "");
    repository.prepareDataWrite();
    putFile(inWrite("Pool/3/x.buk"), "left behind");
    // An empty commit is valid by itself; the error comes from the file that would stay behind in
    // the write area.
    SaveCommitInfo(repository, {});
    expectError<ex::Exception>([&] { AgentStateMachine::WriteFlush(repository, false); },
                               "Error: [" + inWrite("Pool/3/x.buk").str() + "] in @data_write not moved");

    // The path exists but lies in the data directory. Items must name files in the write area, as
    // their relative path there decides the target.
    SaveCommitInfo(repository, {{CommitType::Move, inData("sample.index")}});
    expectError<ex::DedupEngine::DedupException>([&] { AgentStateMachine::WriteFlush(repository, false); },
                                                 "commit path [" + inData("sample.index").str() +
                                                     "] is not in write path [" + repository.getDataWritePath().str() +
                                                     "]");
    // The refused Unlink must leave its file in place, because the successful flush below moves
    // this same file.
    SaveCommitInfo(repository, {{CommitType::Unlink, inWrite("Pool/3/x.buk")}});
    expectError<ex::NoImplement>([&] { AgentStateMachine::WriteFlush(repository, false); },
                                 "commit type other than Move is not supported");
    EXPECT_TRUE(fs::exists(inWrite("Pool/3/x.buk").str()));

    // Empty directories and the commit file may stay.
    SaveCommitInfo(repository, {{CommitType::Move, inWrite("Pool/3/x.buk")}});
    AgentStateMachine::WriteFlush(repository, false);
    EXPECT_EQ(palisor::testing::readFile(inData("Pool/3/x.buk").str()), "left behind");
    EXPECT_TRUE(fs::exists(getCommitFilePath(repository.getDataWritePath()).str()));

    // Clearing has to be repeatable, since a process can die halfway through it and the next one
    // starts over. The second call and RebuildClear() find nothing to remove and must not throw.
    AgentStateMachine::WriteClear(repository);
    AgentStateMachine::WriteClear(repository);
    AgentStateMachine::RebuildClear(repository);
    EXPECT_FALSE(fs::exists(repository.getDataWritePath().str()));
}

// A backup killed while writing: its bucket meta appends are cut back to the committed ids, the
// write area is discarded and the ids it used are not handed out again.
TEST_F(AgentStateMachineTest, BackupKilledWhileWritingIsRolledBack)
{
    constexpr uint8_t Stream = 3;
    // Appends the half-open range [from, to), with 40 fingerprints per bucket. commitId is the
    // first id not yet committed, so 5 means that buckets 0 to 4 are in.
    const auto appendBuckets = [&](uint64_t commitId, uint64_t from, uint64_t to) {
        CommitIDArray ids{};
        ids[Stream] = commitId;
        const PoolControl pc(repository, 77, ids);
        BucketMetaAppend meta(Stream, UploadFunc());
        for (uint64_t b = from; b < to; ++b) {
            BucketIndexWrite index(77, Stream, b, 1000 + b, 0x0B, false);
            for (uint32_t i = 0; i < 40; ++i) {
                index.write(meta_test::fingerprintOf(b, i).data(), false);
            }
            index.flush(pc, meta);
        }
        return meta.flush();
    };
    // Buckets 0..4 committed.
    repository.prepareDataPool();
    repository.prepareDataWrite();
    // These buckets open new groups, so their meta and fingerprint files are created in the write
    // area. The renames below play the part of the commit that would move them into the pool.
    const auto [infMod, infNew, fgpMod, fgpNew] = appendBuckets(0, 0, 5);
    for (const GroupID& gid : infNew) {
        fs::rename(getBucketInfoPath(repository.getPoolWritePath(), gid).str(),
                   prepareBucketInfoPath(repository.getPoolPath(), gid).str());
    }
    for (const GroupSegID& gs : fgpNew) {
        fs::rename(getFingerprintPath(repository.getPoolWritePath(), gs).str(),
                   prepareFingerprintPath(repository.getPoolPath(), gs).str());
    }
    CommitIDArray committed{};
    committed[Stream] = 5;
    // Rollback needs this number to know where to cut; without it the appends of the killed backup
    // could not be told from the committed entries.
    CommitBucketIdFile(repository.getDataPath()).save(committed);
    const GroupID gid(Stream, 0);
    const orvik::Path infPath = getBucketInfoPath(repository.getPoolPath(), gid);
    const std::string committedInf = palisor::testing::readFile(infPath.str());

    runUntilKilled([&] {
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
        repository.prepareDataWrite();
        // Id 12 lies beyond the ids 5 to 9 that get meta, so the highest used id can be found from
        // the bucket file and not from the meta.
        putFile(orvik::Path(repository.getPoolWritePath()).join("3/0/12.buk"), "bucket");
        appendBuckets(5, 5, 10);
        ::raise(SIGKILL);
    });
    // Shows that the killed backup did change the committed meta file in place; without that, the
    // rollback checked below would have nothing to undo.
    EXPECT_NE(palisor::testing::readFile(infPath.str()), committedInf);

    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    // After the cut the stored CRC must match the shortened content again.
    EXPECT_NO_THROW(BucketMeta::CheckBucketMetaCrc(infPath));
    EXPECT_TRUE(agent_repo_test::isMissingOrEmpty(repository.getDataWritePath()));
    // Bucket 12's file and the meta of 5..9 were written: the next backup starts at 13.
    EXPECT_EQ(getFirstUnusedBucketId(repository, Stream), 13U);
    // A stream that the backup did not use still starts at 0.
    EXPECT_EQ(getFirstUnusedBucketId(repository, 4), 0U);
    // The mark is stored under the repository root, so it outlives the write area that the
    // rollback has just removed.
    EXPECT_EQ(BucketIdHighWaterFile(repository.getRootPath()).load()[Stream], 13U);

    // The committed buckets read back; the rolled-back ones are gone from the meta.
    CommitIDArray ids{};
    ids[Stream] = 5;
    const PoolControl pc(repository, 78, ids);
    repository.prepareDataWrite();
    BucketMetaAppend again(Stream, UploadFunc());
    // Writes bucket 13 while the committed id is 5: the gap from 5 to 12 must be accepted, since
    // those ids are not handed out again.
    BucketIndexWrite index(78, Stream, 13, 2000, 0x0B, false);
    index.write(meta_test::fingerprintOf(13, 0).data(), false);
    EXPECT_NO_THROW(index.flush(pc, again));
}

// Discarding a backup's work keeps the ids it used from the next backup.
TEST_F(AgentStateMachineTest, DiscardedBackupKeepsItsBucketIdsUsed)
{
    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    repository.prepareDataWrite();
    putFile(orvik::Path(repository.getPoolWritePath()).join("3/0/20.buk"), "bucket");
    AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
    // EnterState() records the intent and this call does the discarding. In that order, a process
    // that dies in between leaves a record telling the next one to clear.
    AgentStateMachine::WriteClear(repository);
    AgentStateMachine::EnterState(statePath(), S::WriteClear, S::Ready);
    EXPECT_FALSE(fs::exists(repository.getDataWritePath().str()));
    // Bucket 20 existed only in the discarded write area, yet the next id is 20 + 1.
    EXPECT_EQ(getFirstUnusedBucketId(repository, 3), 21U);
}

// Committed ids that cannot be read count as none: the discard still reaches Ready, directly and
// through a dead owner's rollback, and the ids the write area used stay used.
TEST_F(AgentStateMachineTest, DiscardWithUnreadableCommittedIdsReachesReadyAndKeepsIdsUsed)
{
    const orvik::Path idFile = orvik::Path(repository.getDataPath()).join("commit_bucket_id");
    const std::vector<std::pair<std::string, std::function<void()>>> damages{
        {"missing", [&] { fs::remove(idFile.str()); }},
        {"corrupt", [&] { palisor::testing::writeFile(idFile.str(), std::string(80, 'x')); }},
    };
    // Grows by 10 in each of the four rounds, so the expected marks are 21, 31, 41 and 51, and a
    // mark left by an earlier round cannot pass for the current one.
    uint64_t bucket = 20;
    for (const auto& [name, damage] : damages) {
        for (const bool byRollback : {false, true}) {
            SCOPED_TRACE(name + (byRollback ? ", by rollback" : ", directly"));
            // Stops with WriteClear recorded and the write area still full, the point from which
            // both ways of discarding start.
            const auto startBackup = [&] {
                AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
                repository.prepareDataWrite();
                putFile(orvik::Path(repository.getPoolWritePath()).join("3/0/" + std::to_string(bucket) + ".buk"), "b");
                AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
            };
            if (byRollback) {
                runUntilKilled([&] {
                    startBackup();
                    ::raise(SIGKILL);
                });
                // The damage is done once the child is dead and before the parent enters, so the
                // rollback itself meets the unreadable file.
                damage();
                EXPECT_NO_THROW(AgentStateMachine::EnterState(statePath(), S::Ready, S::Write));
                // The rollback went on into Write; this brings the state back to WriteClear, so
                // that both branches meet at the same transition to Ready.
                AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
            } else {
                startBackup();
                damage();
                EXPECT_NO_THROW(AgentStateMachine::WriteClear(repository));
            }
            EXPECT_NO_THROW(AgentStateMachine::EnterState(statePath(), S::WriteClear, S::Ready));
            EXPECT_EQ(record().fileState, S::Ready);
            EXPECT_FALSE(fs::exists(repository.getDataWritePath().str()));
            EXPECT_EQ(BucketIdHighWaterFile(repository.getRootPath()).load()[3], bucket + 1);
            // Puts back a readable id file, so that the next round starts from an intact one and
            // its own damage is what gets tested.
            CommitBucketIdFile(repository.getDataPath()).save(CommitIDArray{});
            bucket += 10;
        }
    }
}

// A rebuild killed before, during or after its swap: an unfinished rebuild is discarded, a started
// swap is completed and a completed one is kept.
TEST_F(AgentStateMachineTest, RebuildKilledAtEachStepEndsWithOneWholeTree)
{
    // The swap has two steps, so these values die before it, between its steps and after it.
    for (const size_t k : {size_t{0}, size_t{1}, size_t{2}}) {
        SCOPED_TRACE("killed after " + std::to_string(k) + " swap steps");
        putFile(inData("tree"), "old");
        runUntilKilled([&] {
            AgentStateMachine::EnterState(statePath(), S::Ready, S::Rebuild);
            putFile(orvik::Path(repository.getDataRebuildPath()).join("@data/tree"), "rebuilt");
            // Once RebuildFlush is recorded the new tree counts as complete. That is why "rebuilt"
            // is expected for k = 0 too, where no step of the swap had been made.
            AgentStateMachine::EnterState(statePath(), S::Rebuild, S::RebuildFlush);
            dieAfterSteps(k);
            AgentStateMachine::RebuildFlush(repository);
        });
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
        EXPECT_EQ(palisor::testing::readFile(inData("tree").str()), "rebuilt");
        EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
        AgentStateMachine::EnterState(statePath(), S::Write, S::WriteClear);
        AgentStateMachine::EnterState(statePath(), S::WriteClear, S::Ready);
    }

    // Here the child dies in Rebuild, before the flush is recorded, so the half-built tree is
    // thrown away and the "rebuilt" one from the last round remains.
    runUntilKilled([&] {
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Rebuild);
        putFile(orvik::Path(repository.getDataRebuildPath()).join("@data/tree"), "half built");
        ::raise(SIGKILL);
    });
    AgentStateMachine::EnterState(statePath(), S::Ready, S::Write);
    EXPECT_EQ(palisor::testing::readFile(inData("tree").str()), "rebuilt");
    EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
}

// A swap its dead owner left between its renames is completed without entering another state;
// a Ready record is then left as it is.
TEST_F(AgentStateMachineTest, AnUnfinishedRebuildIsFinishedOnItsOwn)
{
    putFile(inData("tree"), "old");
    runUntilKilled([&] {
        AgentStateMachine::EnterState(statePath(), S::Ready, S::Rebuild);
        putFile(orvik::Path(repository.getDataRebuildPath()).join("@data/tree"), "rebuilt");
        AgentStateMachine::EnterState(statePath(), S::Rebuild, S::RebuildFlush);
        dieAfterSteps(1);
        AgentStateMachine::RebuildFlush(repository);
    });
    // After the first step the old tree has been moved away and the new one is not yet in place,
    // so the data directory lacks the file until recovery runs.
    EXPECT_FALSE(fs::exists(inData("tree").str()));
    AgentStateMachine::FinishUnfinishedState(statePath());
    EXPECT_EQ(palisor::testing::readFile(inData("tree").str()), "rebuilt");
    EXPECT_FALSE(fs::exists(repository.getDataRebuildPath().str()));
    EXPECT_EQ(record().fileState, S::Ready);
    // Unlike an orderly return to Ready, which clears the pid, finishing another process's work
    // leaves this process named in the record.
    EXPECT_TRUE(record().isOwnedByCaller());
    const std::string ready = stateText();
    // With the record already at Ready there is nothing to finish, and the file must stay the same
    // byte for byte.
    AgentStateMachine::FinishUnfinishedState(statePath());
    EXPECT_EQ(stateText(), ready);
}
