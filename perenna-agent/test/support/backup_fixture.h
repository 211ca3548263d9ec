/*
 * Drives one backup end to end inside a test process: a test starts the server, makes a
 * repository, connects a stream, backs an image up and compares the rebuilt bytes with it. The
 * engine state must exist before a stream is connected, and the server before the connect that
 * takes no argument. Streams of one test share the engine state, the event loop and the stage
 * pools, and their sequence ids gather in one list that the rebuild uses to fetch buckets.
 */
#pragma once

// A test fixture that backs files up through a stream's real stage list against the stateful
// loopback backup server, and rebuilds them from what the server recorded and stored.

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agent_destination.h"
#include "agent_repository.h"
#include "module/engine_state.h"
#include "module/stream_state.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "pipeline.h"
#include "rebuilt_file.h"
#include "source_images.h"
#include "zelmdedup-agent/backup/crypto_key_wrap.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace agent_test {

// 32 bytes; never to be seen in a log.
inline const std::string DataKey = "e2e-data-key-never-logged-0123ab";
inline constexpr uint64_t MiB = 1024 * 1024;

class BackupFixture : public ::testing::Test {
protected:
    struct Stream {
        std::unique_ptr<DedupAgent::StreamState> state;
        uint64_t sequenceId = 0;
    };

    void makeRepository(bool encrypted, DedupAgent::BackupFileMode mode = DedupAgent::BackupFileMode::Normal,
                        orvik::AuthInfo::AuthType kind = orvik::AuthInfo::Krt)
    {
        createAgentRepository(_root.path(), encrypted, DedupEngine::DedupSource::Server, kind);
        prepareForMode(_root.path(), mode);
        _es = std::make_unique<DedupAgent::EngineState>(orvik::Path(_root.path()),
                                                        DedupAgent::StreamOperationMode{true, mode}, kind, [](bool) {});
    }
    Stream connect(const orvik::AuthInfo& destination)
    {
        // Stays null for an unencrypted repository; otherwise it wraps DataKey, the same key the
        // rebuild decrypts with.
        DedupAgent::CryptoKeyWrapPtr key;
        if (_es->agentRepoInfo().isRepoEncrypted()) {
            key = std::make_unique<DedupAgent::CryptoKeyWrap>();
            key->plainKey = std::make_unique<DedupEngine::Aes256CryptoKey>(DataKey);
        }
        Stream stream{std::make_unique<DedupAgent::StreamState>(*_es, destination, std::move(key))};
        stream.sequenceId = stream.state->getSequenceID();
        // Kept for every stream connected, because the rebuild passes the whole list to the bucket
        // copy, not just the id of the latest stream.
        _sequenceIds.push_back(stream.sequenceId);
        return stream;
    }
    Stream connect() { return connect(krtDestination(_server->port())); }

    DedupAgent::OpenedFilePtr open(DedupAgent::StreamState& stream, const std::string& path,
                                   const std::string& lastVersion = "")
    {
        DedupAgent::Grpc::BackupApi api(stream.auth(), stream.getRetryPolicy());
        // The server's answer supplies both the file id and what the stream needs to judge whether
        // the last version has dedup data.
        const auto opened = api.openForWrite(orvik::Path(path), orvik::Path(lastVersion), 0, orvik::TargetInfo(), {});
        stream.progress().add(orvik::Path(path));
        return std::make_shared<DedupAgent::OpenedFile>(
            orvik::Path(path), orvik::Path(lastVersion), opened.file_id(), DedupEngine::FileExtraFlag(),
            DedupAgent::OpenedFile::Defragments{}, stream.isLastVersionDedupDataExist(opened));
    }
    // Backs the image up as `path` in one pass of the stream's chain and closes the file.
    void backup(DedupAgent::StreamState& stream, const std::string& path, const SourceImage& image,
                const std::string& lastVersion = "")
    {
        const DedupAgent::OpenedFilePtr file = open(stream, path, lastVersion);
        const OrderedJobs jobs(image, file);
        // The lambda holds `jobs` by reference, which works because runStream returns only after
        // the chain has detached or an exception has ended the run.
        const auto errors =
            runStream(_owner, _pools, stream, jobs.count(), [&jobs](uint64_t n) { return jobs.job(n); });
        // A failed assertion returns from this helper only: the file is left unclosed and the
        // calling test goes on unless it checks for the failure.
        ASSERT_TRUE(errors.empty()) << errors.front();
        DedupAgent::Grpc::BackupApi(stream.auth(), stream.getRetryPolicy())
            .close(*file->fileID, static_cast<int64_t>(image.size()));
    }
    palisor::testing::StatefulBackupService::StoredFile stored(const std::string& path) const
    {
        auto file = _service->file(path);
        if (!file) {
            throw std::runtime_error("the server has no " + path);
        }
        return *file;
    }
    std::string rebuiltFromDataChannel(const std::string& path)
    {
        const auto file = stored(path);
        // Buckets have to be in `_pool` before rebuildFile opens them there; the directory is
        // shared by all rebuilds of a test.
        copyBucketsFromDataChannel(file, _server->dataChannel(), _sequenceIds, _pool.path());
        return rebuildFile(file, _pool.path(),
                           _es->agentRepoInfo().isRepoEncrypted() ? std::optional(DataKey) : std::nullopt);
    }
    void TearDown() override
    {
        // Null when the test ended before makeRepository, for instance after a skip.
        if (_es) {
            _es->releaseBeforeExit();
        }
    }

    palisor::testing::TempDir _root;
    palisor::testing::TempDir _pool;
    // Started by each test in the process that runs it: gRPC does not survive a fork.
    void startServer(const palisor::testing::StatefulBackupService::Settings& settings = {})
    {
        _server = std::make_unique<palisor::testing::LoopbackBackupServer>();
        _service = std::make_unique<palisor::testing::StatefulBackupService>(*_server, settings);
    }

    std::unique_ptr<palisor::testing::LoopbackBackupServer> _server;
    // Built on `*_server`, so it is declared after it and destroyed first.
    std::unique_ptr<palisor::testing::StatefulBackupService> _service;
    boost::asio::io_context _owner;
    // Without this guard the loop would stop once it ran out of work, and later run_one_for calls
    // would return at once without running handlers.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> _ownerKeptOpen{_owner.get_executor()};
    // Declared after `_owner`, whose address it hands to its error notifier, so the pools are
    // stopped while the loop still exists.
    StagePools _pools{_owner};
    std::unique_ptr<DedupAgent::EngineState> _es;
    std::vector<uint64_t> _sequenceIds;
};

} // namespace agent_test
