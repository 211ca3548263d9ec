#pragma once

// A connected stream for the stages that talk to the backup server: an agent repository, its
// engine state and a stream on the loopback backup server, which answers statefully unless a test
// scripts a method. Plus the chunks and file jobs the stages take.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_destination.h"
#include "agent_repository.h"
#include "module/engine_state.h"
#include "module/stream_state.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "task.pb.h"
#include "zelmdedup-engine/module/job.h"

namespace agent_test {

// The file the stage tests back up.
inline constexpr const char* FilePath = "dir/a.img";

class StageStreamTest : public ::testing::Test {
protected:
    // Global dedup follows the destination kind: a cloud destination has none. A Copy-mode engine
    // state holds the translation table of a repository copy.
    void openStream(std::optional<DedupEngine::DedupSource> source = DedupEngine::DedupSource::Server,
                    orvik::AuthInfo::AuthType kind = orvik::AuthInfo::Krt,
                    DedupAgent::BackupFileMode mode = DedupAgent::BackupFileMode::Normal)
    {
        if (source == DedupEngine::DedupSource::Agent) {
            // An agent-source stream opens its cache repository for the target the server names.
            kind = orvik::AuthInfo::VyreBackup;
            DedupEngine::Grpc::Backup::Task::ConnectServer::Response connected;
            connected.set_session_id(2000);
            connected.set_swift_thread_num(2);
            connected.mutable_target_info()->set_target_type("host");
            connected.mutable_target_info()->set_target_id("h-1");
            _server.script("/DedupEngine.Grpc.BackupService.V1.BackupTask/ConnectServer",
                           {palisor::testing::Outcome::reply(connected)});
        }
        createAgentRepository(_root.path(), false, source, kind);
        prepareForMode(_root.path(), mode);
        _es = std::make_unique<DedupAgent::EngineState>(
            orvik::Path(_root.path()), DedupAgent::StreamOperationMode{true, mode}, orvik::AuthInfo::Krt, [](bool) {});
        _stream = std::make_unique<DedupAgent::StreamState>(*_es, krtDestination(_server.port()), nullptr);
        _stream->progress().add(orvik::Path(FilePath));
    }
    void TearDown() override
    {
        _stream.reset();
        if (_es) {
            _es->releaseBeforeExit();
        }
    }
    std::vector<palisor::testing::CapturedCall> callsOf(const std::string& rpc) const
    {
        return _server.callsOf(streamMethod(rpc));
    }

    palisor::testing::TempDir _root;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    std::unique_ptr<DedupAgent::EngineState> _es;
    std::unique_ptr<DedupAgent::StreamState> _stream;
};

// A Raw chunk of 4096 bytes of `fill`, fingerprinted.
inline DedupEngine::ChunkInfo dataChunk(uint64_t offset, char fill)
{
    const std::string bytes(4096, fill);
    DedupEngine::ChunkInfo chunk(offset, bytes.data(), bytes.size());
    chunk.computeFingerprintInplace();
    return chunk;
}

inline DedupEngine::Fingerprint fingerprintOf(char fill)
{
    return dataChunk(0, fill).getFingerprint();
}

// A data job as the session cuts it: counts and space counts as the chunks enter.
inline std::unique_ptr<DedupAgent::FileJob> dataJob(DedupAgent::OpenedFilePtr file,
                                                    std::vector<DedupEngine::ChunkInfo> chunks, int64_t eofSize = -1)
{
    auto job = std::make_unique<DedupAgent::FileJob>(std::move(file), DedupAgent::JobType::Data, 0);
    for (DedupEngine::ChunkInfo& chunk : chunks) {
        job->_addChunk(std::move(chunk));
    }
    if (eofSize >= 0) {
        job->_setEOFSize(static_cast<uint64_t>(eofSize));
    }
    return job;
}

// (offset, type) of each chunk of a data job.
inline std::vector<std::pair<uint64_t, DedupEngine::ChunkType>> chunksOf(DedupAgent::FileJob& job)
{
    std::vector<std::pair<uint64_t, DedupEngine::ChunkType>> found;
    for (auto it = job.begin(); it != job.end(); ++it) {
        found.emplace_back(it->getOffset(), it->getChunkType());
    }
    return found;
}

} // namespace agent_test
