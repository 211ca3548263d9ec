/*
 * Tests the state that the streams of one engine share: which owner holds which stream id, the
 * first fatal error, the capabilities that follow from the repository, and the table of translated
 * chunk addresses. Each test creates a repository in a temporary directory before it opens an
 * engine there, mostly through the fixture's open. Opening also clears old stream directories and,
 * in copy mode, the write area. The tests call releaseBeforeExit on an engine before they open the
 * next one, and TearDown does so for the last.
 */
#include "module/engine_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_repository.h"
#include "zelmdedup-agent/copy/copy_repository_locations.h"
#include "zelmdedup-agent/file_state_machine/catt_state_machine.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using palisor::testing::expectError;
using palisor::testing::TempDir;

class EngineStateTest : public ::testing::Test {
protected:
    // Returns the engine instead of storing it, so a test can expect a throw here while _es stays
    // as it was. The callback records each stop in _stops without a lock, so it suits calls from
    // one thread at a time.
    std::unique_ptr<EngineState> open(StreamOperationMode mode = {})
    {
        auto es = std::make_unique<EngineState>(orvik::Path(_root.path()), mode, orvik::AuthInfo::Krt,
                                                [this](bool stop) { _stops.push_back(stop); });
        return es;
    }
    void TearDown() override
    {
        // Null when a test stopped before it had an engine. A test may also have released its
        // engine already, as the capabilities test does, so releasing twice has to work.
        if (_es) {
            _es->releaseBeforeExit();
        }
    }

    TempDir _root;
    std::vector<bool> _stops;
    // Declared last so that it is destroyed first, while _stops, which its callback writes to, and
    // the directory still exist.
    std::unique_ptr<EngineState> _es;
};

TEST_F(EngineStateTest, AnOwnerHoldsOneStreamIdAndCannotTakeAnothersId)
{
    agent_test::createAgentRepository(_root.path());
    _es = open();
    // Only the addresses of these ints matter: they tell the owners apart.
    int a = 0;
    int b = 0;
    EXPECT_TRUE(_es->addStreamId(5, &a));
    EXPECT_TRUE(_es->addStreamId(7, &a));
    // 5 was dropped when A took 7, so B gets it.
    EXPECT_TRUE(_es->addStreamId(5, &b));
    int c = 0;
    EXPECT_FALSE(_es->addStreamId(7, &c));
    EXPECT_FALSE(_es->addStreamId(5, &c));
    _es->removeStreamId(7);
    _es->removeStreamId(99);
    EXPECT_TRUE(_es->addStreamId(7, &c));
    // Re-registering the id an owner already holds succeeds at once.
    EXPECT_TRUE(_es->addStreamId(7, &c));
}

TEST_F(EngineStateTest, ADifferentCopyJobIdLatchesAFatalErrorThatEverySessionSees)
{
    agent_test::createAgentRepository(_root.path());
    _es = open();
    // The first id seen becomes the reference: 7 passes again, 8 does not.
    _es->checkConsistency(7);
    _es->checkConsistency(7);
    EXPECT_NO_THROW(_es->throwIfInGlobalFatalError());
    expectError<orvik::exception::SessionExpired>([&] { _es->checkConsistency(8); }, "ID inconsistent [7] [8]");
    for (int session = 0; session < 2; ++session) {
        expectError<orvik::exception::SessionExpired>([&] { _es->throwIfInGlobalFatalError(); },
                                                      "ID inconsistent [7] [8]");
    }
    // A later error is only logged: the first stays and the sessions are told once.
    _es->setGlobalFatalError(std::make_exception_ptr(orvik::exception::Exception("second")));
    expectError<orvik::exception::SessionExpired>([&] { _es->throwIfInGlobalFatalError(); }, "[7] [8]");
    EXPECT_EQ(_stops, std::vector<bool>{true});
}

TEST_F(EngineStateTest, ConcurrentFatalErrorsKeepOneAndStopTheSessionsOnce)
{
    agent_test::createAgentRepository(_root.path());
    std::atomic<int> stops{0};
    // Not built by open, because that callback appends to a plain vector, which several threads
    // must not do at once; this counter is atomic.
    _es = std::make_unique<EngineState>(orvik::Path(_root.path()), StreamOperationMode{}, orvik::AuthInfo::Krt,
                                        [&stops](bool) { ++stops; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            _es->setGlobalFatalError(std::make_exception_ptr(orvik::exception::Exception(std::to_string(i))));
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(stops.load(), 1);
    // Which of the eight errors is kept depends on timing, so only the type is checked.
    EXPECT_THROW(_es->throwIfInGlobalFatalError(), orvik::exception::Exception);
}

TEST_F(EngineStateTest, CapabilitiesFollowTheRepositorysStorage)
{
    agent_test::createAgentRepository(_root.path());
    _es = open();
    EXPECT_TRUE(_es->hasCap(EngineState::CAP_ERR_CORRECT | EngineState::CAP_COMPRESS));
    EXPECT_FALSE(_es->hasCap(EngineState::CAP_ENCRYPT));
    _es->releaseBeforeExit();

    TempDir encrypted;
    agent_test::createAgentRepository(encrypted.path(), true);
    EngineState es(orvik::Path(encrypted.path()), {}, orvik::AuthInfo::Krt, [](bool) {});
    EXPECT_TRUE(es.hasCap(EngineState::CAP_ENCRYPT | EngineState::CAP_COMPRESS));
    EXPECT_FALSE(es.hasCap(EngineState::CAP_CHUNK_CRC));
    EXPECT_FALSE(es.hasCap(EngineState::CAP_LOGIC_LOCALITY));
    // This engine is not held in _es, so TearDown does not release it.
    es.releaseBeforeExit();
}

TEST_F(EngineStateTest, StartUpRemovesEveryStreamWorkingDirectoryAndNothingElse)
{
    agent_test::createAgentRepository(_root.path());
    std::filesystem::create_directories(_root / "@stream_temp_abcdefghij/@data");
    std::filesystem::create_directories(_root / "@stream_temp_");
    // The "@stream_temp_" prefix decides, not the kind of entry or what follows it: a plain file
    // and the bare prefix go too, while a name without the @ stays.
    std::ofstream(_root / "@stream_temp_file") << "x";
    std::filesystem::create_directories(_root / "stream_temp_kept");
    _es = open();
    EXPECT_FALSE(std::filesystem::exists(_root / "@stream_temp_abcdefghij"));
    EXPECT_FALSE(std::filesystem::exists(_root / "@stream_temp_"));
    EXPECT_FALSE(std::filesystem::exists(_root / "@stream_temp_file"));
    EXPECT_TRUE(std::filesystem::exists(_root / "stream_temp_kept"));
    EXPECT_TRUE(std::filesystem::exists(_root / "@data"));
}

TEST_F(EngineStateTest, AgentDeduplicationNeedsASingleStreamWorker)
{
    agent_test::createAgentRepository(_root.path(), false, DedupEngine::DedupSource::Agent);
    expectError<orvik::exception::DedupEngine::DedupException>([&] { open(); },
                                                               "DedupSource::Agent only supports single stream mode");
    // The first field of the mode asks for a single stream; the default used above leaves it off
    // and is refused.
    _es = open({true, BackupFileMode::Normal});
    EXPECT_TRUE(_es->isSingleStream());
}

TEST_F(EngineStateTest, TranslationTableLocksOnlyExistInCopyMode)
{
    agent_test::createAgentRepository(_root.path());
    _es = open();
    _es->lockForCattCheckpoint();
    bool called = false;
    // Outside copy mode the call returns without running its callback, even between locking and
    // unlocking the checkpoint.
    _es->processCattWithStreamLock([&](Copy::ChunkAddressTranslationTable&) { called = true; });
    _es->unlockCattCheckpoint();
    EXPECT_FALSE(called);
    // The assignment below builds the new engine before it destroys the old one, so the old one
    // has to let go of the repository first.
    _es->releaseBeforeExit();

    agent_test::prepareForMode(_root.path(), BackupFileMode::Copy);
    _es = open({false, BackupFileMode::Copy});
    const DedupEngine::ChunkAddress source(1, 2);
    const DedupEngine::ChunkAddress destination(3, 4);
    _es->processCattWithStreamLock(
        [&](Copy::ChunkAddressTranslationTable& table) { table.addMapping(source, destination); });
    // Stays empty if the callback does not run or the mapping is not found, and the comparison at
    // the end then fails.
    std::optional<DedupEngine::ChunkAddress> found;
    _es->processCattWithoutLock([&](Copy::ChunkAddressTranslationTable& table) { found = table.queryMapping(source); });
    EXPECT_EQ(found, destination);
}

// A copy engine takes the table's state to write, first discarding what a previous writer left in
// the write pool; it fails before touching anything when no copy repository state exists.
TEST_F(EngineStateTest, ACopyEngineEntersWriteAfterRepairingTheWriteArea)
{
    agent_test::createAgentRepository(_root.path());
    // The plain repository has no copy state yet. The same call succeeds once prepareForMode has
    // run, so the failed attempt leaves nothing in its way.
    EXPECT_THROW(open({true, BackupFileMode::Copy}), orvik::exception::Exception);
    agent_test::prepareForMode(_root.path(), BackupFileMode::Copy);
    const orvik::Path statePath = Copy::getCattFileStatePath(orvik::Path(_root.path()));
    _es = open({true, BackupFileMode::Copy});
    const std::string pool = _es->repo().getPoolWritePath().str();
    EXPECT_TRUE(std::filesystem::is_directory(pool));
    palisor::testing::writeFile(pool + "/left.trf", "left by the first engine");
    _es->releaseBeforeExit();

    _es = open({true, BackupFileMode::Copy});
    EXPECT_FALSE(std::filesystem::exists(pool + "/left.trf"));
    // Read from the state file while the second engine is still open, which shows that the change
    // to write has reached the disk.
    const auto record = FileStateMachine::ChunkAddressTranslationTableStateMachine::LoadFileStateInfo(statePath);
    EXPECT_EQ(record.fileState, FileStateMachine::BasicFileState::Write);
    EXPECT_TRUE(record.isOwnedByCaller());
}

} // namespace
