#include "module/stream_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "module/engine_state.h"
#include "orvik/exception/exception"
#include "orvik/utility"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "task.pb.h"
#include "zelmdedup-engine/commit_info/commit_item.h"
#include "zelmdedup-engine/file_state_machine/agent_state_machine.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using agent_test::streamMethod;
using agent_test::taskMethod;
using DedupEngine::FileStateMachine::AgentFileState;
using orvik::exception::DedupEngine::DedupException;
using palisor::testing::expectError;
using palisor::testing::Outcome;
using palisor::testing::TempDir;
namespace Stream = DedupEngine::Grpc::Backup::Stream;
namespace Task = DedupEngine::Grpc::Backup::Task;

Outcome streamWithId(uint32_t id)
{
    Stream::CreateStream::Response response;
    response.set_stream_id(id);
    response.set_avail_bucket_id(100);
    response.set_sequence_id(1);
    return Outcome::reply(response);
}

class StreamStateTest : public ::testing::Test {
protected:
    void openEngine(std::optional<DedupEngine::DedupSource> source = DedupEngine::DedupSource::Server,
                    bool encrypted = false)
    {
        // Only a repository of a destination that deduplicates on the agent has the local cache files.
        agent_test::createAgentRepository(_root.path(), encrypted, source,
                                          source == DedupEngine::DedupSource::Agent ? orvik::AuthInfo::VyreBackup
                                                                                    : orvik::AuthInfo::Krt);
        _es =
            std::make_unique<EngineState>(orvik::Path(_root.path()), StreamOperationMode{true, BackupFileMode::Normal},
                                          orvik::AuthInfo::Krt, [](bool) {});
    }
    std::unique_ptr<StreamState> openStream(CryptoKeyWrapPtr key = nullptr)
    {
        return std::make_unique<StreamState>(*_es, agent_test::krtDestination(_server.port()), std::move(key));
    }
    void TearDown() override
    {
        if (_es) {
            _es->releaseBeforeExit();
        }
    }

    TempDir _root;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    std::unique_ptr<EngineState> _es;
};

TEST_F(StreamStateTest, OpeningConnectsCreatesTheServerStreamAndRegistersItsId)
{
    openEngine();
    const auto stream = openStream();
    EXPECT_EQ(stream->getStreamID(), 1);
    EXPECT_EQ(stream->getSessID(), 1000u);
    EXPECT_EQ(stream->getSwiftThreadCount(), 4u);
    EXPECT_EQ(stream->getAvailBukID(), 100u);
    EXPECT_EQ(stream->getServerCommitBukID(), 0u);
    EXPECT_EQ(stream->str(), "(id: 1)");
    EXPECT_EQ(stream->getDedupResourceContext().getAccountId(), agent_test::Account);
    EXPECT_EQ(stream->getDedupResourceContext().getServerRepositoryId(), std::optional<uint64_t>(77));
    const std::string workDir = stream->getRepoRoot().basename().str();
    EXPECT_EQ(workDir.rfind("@stream_temp_", 0), 0u);
    EXPECT_EQ(workDir.size(), 13u + 10u);
    EXPECT_TRUE(std::filesystem::is_directory(stream->getRepoRoot().str()));
    ASSERT_EQ(_server.calls().size(), 2u);
    EXPECT_EQ(_server.calls()[0].method, taskMethod("ConnectServer"));
    EXPECT_EQ(_server.calls()[1].method, streamMethod("CreateStream"));
    // The registry holds the id for this stream: nobody else gets it.
    int other = 0;
    EXPECT_FALSE(_es->addStreamId(1, &other));

    // The server's stream keeps its state for the session, which removes the id; the working
    // directory goes only when the session clears it.
    stream->clearWorkingFile();
    EXPECT_FALSE(std::filesystem::exists(stream->getRepoRoot().str()));
}

TEST_F(StreamStateTest, ServerSourceStreamsKeepNoLocalCache)
{
    openEngine();
    const auto stream = openStream();
    stream->addOpenedFile(42);
    stream->flush();
    stream->checkpoint();
    EXPECT_TRUE(stream->cachedFileIds().empty());
    EXPECT_FALSE(std::filesystem::exists(_root / "@data/@data_write"));
    Stream::OpenFile::Response opened;
    EXPECT_TRUE(stream->isLastVersionDedupDataExist(opened));
    stream->addCommitItem(orvik::Path("/a"));
    stream->addCommitItem(orvik::Path("/a"));
    EXPECT_EQ(stream->commitItems().size(), 1u);
    expectError<DedupException>([&] { stream->getSampleRate(); }, "SampleIndex is not initialized");
}

TEST_F(StreamStateTest, WithoutDeduplicationNoFileHasLastVersionData)
{
    openEngine(DedupEngine::DedupSource::None);
    const auto stream = openStream();
    Stream::OpenFile::Response opened;
    opened.set_reference_file_id(5);
    EXPECT_FALSE(stream->isLastVersionDedupDataExist(opened));
}

TEST_F(StreamStateTest, ServerCommitBucketIdOnlyGrowsAndAFullCheckpointCoversEveryUsedBucket)
{
    openEngine();
    const auto stream = openStream();
    stream->setServerCommitBukID(12, false);
    expectError<DedupException>([&] { stream->setServerCommitBukID(10, false); },
                                "response bucket ID smaller than local[10][12]");
    EXPECT_EQ(stream->getServerCommitBukID(), 12u);
    stream->setAvailBukID(13);
    expectError<DedupException>([&] { stream->setServerCommitBukID(12, true); },
                                "Invalid full checkpoint, server commit[12], availID[13]");
    stream->setAvailBukID(12);
    stream->setServerCommitBukID(12, true);
    EXPECT_EQ(stream->getServerCommitBukID(), 12u);
}

TEST_F(StreamStateTest, AHeldStreamIdIsRetriedEveryHalfSecondUntilTheTimeOut)
{
    openEngine();
    const auto stream = openStream();
    int other = 0;
    ASSERT_TRUE(_es->addStreamId(9, &other));
    palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    expectError<orvik::exception::Exception>(
        [&] { stream->insertOrWaitForStreamIdRelease(9, 0, *_es); },
        "Stream ID still exists after waiting for [0] seconds, cannot start stream with duplicate Stream ID[9]");
    EXPECT_TRUE(sleeps.requested().empty());
    expectError<orvik::exception::Exception>([&] { stream->insertOrWaitForStreamIdRelease(9, 120, *_es); },
                                             "waiting for [120] seconds, cannot start stream with duplicate Stream "
                                             "ID[9]");
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(240, 500000));
    // Its own id is registered again at the first attempt.
    stream->insertOrWaitForStreamIdRelease(1, 120, *_es);
    EXPECT_EQ(sleeps.requested().size(), 240u);
}

std::atomic<int> retrySleeps{0};

TEST_F(StreamStateTest, ASecondStreamWithTheSameIdWaitsUntilTheFirstIsClosed)
{
    openEngine();
    _server.script(streamMethod("CreateStream"), {streamWithId(3), streamWithId(3)});
    const auto first = openStream();
    ASSERT_EQ(first->getStreamID(), 3);

    retrySleeps = 0;
    const orvik::SleepHook previous = orvik::setSleepHook([](uint32_t) {
        ++retrySleeps;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    std::unique_ptr<StreamState> second;
    std::thread opener([&] { second = openStream(); });
    while (retrySleeps.load() < 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(second, nullptr);
    _es->removeStreamId(first->getStreamID());
    opener.join();
    orvik::setSleepHook(previous);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getStreamID(), 3);
    int other = 0;
    EXPECT_FALSE(_es->addStreamId(3, &other));
}

TEST_F(StreamStateTest, AnEncryptedRepositoryTakesOnlyAPlainVaultKeyAndRefusesOthersBeforeConnecting)
{
    openEngine(DedupEngine::DedupSource::Server, true);
    expectError<DedupException>([&] { openStream(); }, "No crypto key provided");
    auto sealed = std::make_unique<CryptoKeyWrap>();
    sealed->encryptedKey = std::make_unique<DedupEngine::EncryptedCryptoKey>(std::string(512, 'e'));
    sealed->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(std::string(32, 'k'));
    expectError<DedupException>([&] { openStream(std::move(sealed)); },
                                "Vault key should not contains crypto infos other than plain key");
    EXPECT_TRUE(_server.calls().empty());

    auto vault = std::make_unique<CryptoKeyWrap>();
    vault->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(std::string(32, 'k'));
    const auto stream = openStream(std::move(vault));
    ASSERT_NE(stream->getPlainCryptoKey(), nullptr);
    EXPECT_EQ(stream->getEncryptedCryptoKey(), nullptr);
    EXPECT_EQ(stream->getCryptoKeyId(), std::nullopt);
}

class AgentStreamStateTest : public StreamStateTest {
protected:
    void SetUp() override
    {
        Task::ConnectServer::Response connected;
        connected.set_session_id(2000);
        connected.set_swift_thread_num(2);
        connected.mutable_target_info()->set_target_type("host");
        connected.mutable_target_info()->set_target_id("h-1");
        _server.script(taskMethod("ConnectServer"), {Outcome::reply(connected)});
        openEngine(DedupEngine::DedupSource::Agent);
    }

    DedupEngine::FileStateMachine::AgentFileState agentState() const
    {
        return DedupEngine::FileStateMachine::AgentStateMachine::LoadFileStateInfo(_es->repo().getFileStatePath())
            .fileState;
    }
};

TEST_F(AgentStreamStateTest, FlushWritesTheCommitFileAndCheckpointMovesItsFilesIntoTheCache)
{
    const auto stream = openStream();
    EXPECT_EQ(stream->getTargetInfo(), (orvik::TargetInfo{"host", "h-1"}));
    EXPECT_EQ(agentState(), AgentFileState::Write);
    ASSERT_NE(stream->getPoolCtrl(), nullptr);
    EXPECT_EQ(_server.callsOf(taskMethod("GetAgentAction")).size(), 1u);
    EXPECT_TRUE(_server.callsOf(taskMethod("NotifyAgentActionDone")).empty());

    stream->addOpenedFile(42);
    Stream::OpenFile::Response opened;
    expectError<DedupException>([&] { stream->isLastVersionDedupDataExist(opened); },
                                "reference file ID should not be nullopt in DedupSource::Agent");
    opened.set_reference_file_id(42);
    EXPECT_TRUE(stream->isLastVersionDedupDataExist(opened));
    opened.set_reference_file_id(43);
    EXPECT_FALSE(stream->isLastVersionDedupDataExist(opened));

    const orvik::Path dataWrite = _es->repo().getDataWritePath();
    stream->flush();
    EXPECT_TRUE(stream->commitItems().empty());
    const orvik::Path commitFile = DedupEngine::getCommitFilePath(dataWrite);
    ASSERT_TRUE(commitFile.exists());
    EXPECT_EQ(DedupEngine::RepoCachedFiles(_es->repo().getDataPath()).load(), std::set<uint64_t>{});

    stream->checkpoint();
    EXPECT_FALSE(commitFile.exists());
    EXPECT_EQ(agentState(), AgentFileState::Write);
    EXPECT_EQ(DedupEngine::RepoCachedFiles(_es->repo().getDataPath()).load(), std::set<uint64_t>{42});

    stream->initializeCache();
    EXPECT_EQ(stream->cachedFileIds(), std::set<uint64_t>{42});
    stream->clearWorkingFile();
    EXPECT_EQ(agentState(), AgentFileState::Ready);
}

TEST_F(AgentStreamStateTest, ARebuildTheServerAsksForIsRunBeforeWriting)
{
    Task::GetAgentAction::Response rebuild;
    rebuild.set_agent_action(Task::Compact);
    _server.script(taskMethod("GetAgentAction"), {Outcome::reply(rebuild)});
    // A server that lists no cached file: the rebuilt repository is empty, and the action is
    // reported done before the stream writes.
    openStream();
    ASSERT_EQ(_server.callsOf(taskMethod("GetAgentCachingFiles")).size(), 1u);
    const auto done = _server.callsOf(taskMethod("NotifyAgentActionDone"));
    ASSERT_EQ(done.size(), 1u);
    Task::NotifyAgentActionDone::Request request;
    ASSERT_TRUE(done[0].parseRequest(request));
    EXPECT_EQ(request.agent_action(), Task::Compact);
    EXPECT_EQ(agentState(), AgentFileState::Write);
    EXPECT_EQ(DedupEngine::RepoCachedFiles(_es->repo().getDataPath()).load(), std::set<uint64_t>{});
}

TEST_F(AgentStreamStateTest, ASuspendedStreamThatTheServerRebuildsIsNotReplayed)
{
    Stream::CreateStream::Response suspended;
    suspended.set_stream_id(4);
    suspended.set_avail_bucket_id(100);
    suspended.mutable_resume_stream_info()->set_suspend_fid(42);
    suspended.mutable_resume_stream_info()->set_suspend_offset(8192);
    _server.script(streamMethod("CreateStream"), {Outcome::reply(suspended)});
    Task::GetAgentAction::Response rebuild;
    rebuild.set_agent_action(Task::Rebuild);
    _server.script(taskMethod("GetAgentAction"), {Outcome::reply(rebuild)});
    _server.script(taskMethod("GetAgentCachingFiles"),
                   {Outcome::status(grpc::StatusCode::FAILED_PRECONDITION, "no cached files")});
    // The rebuild asks for the cached files with the resumed file required; it fails there and
    // is rolled back, and nothing is reported done.
    EXPECT_ANY_THROW(openStream());
    const auto asked = _server.callsOf(taskMethod("GetAgentAction"));
    ASSERT_EQ(asked.size(), 1u);
    Task::GetAgentAction::Request request;
    ASSERT_TRUE(asked[0].parseRequest(request));
    EXPECT_EQ(request.fids_size(), 0);
    const auto cached = _server.callsOf(taskMethod("GetAgentCachingFiles"));
    ASSERT_FALSE(cached.empty());
    Task::GetAgentCachingFiles::Request cachedRequest;
    ASSERT_TRUE(cached[0].parseRequest(cachedRequest));
    EXPECT_EQ(cachedRequest.required_fid(), 42u);
    EXPECT_EQ(agentState(), AgentFileState::Ready);
    EXPECT_FALSE(_es->repo().getDataRebuildPath().exists());
    EXPECT_TRUE(_server.callsOf(taskMethod("NotifyAgentActionDone")).empty());
}

} // namespace
