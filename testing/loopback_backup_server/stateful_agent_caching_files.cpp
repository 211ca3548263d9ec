// The agent's cached files as the stateful stand-in answers them: every closed file as a record of
// a composition that the server writes from the file's stored segments and serves on its data
// channel, where a rebuild of the agent's repository reads it.
#include <json/value.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "orvik/scoped_resource/scoped_temp_folder.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "task.pb.h"
#include "zelmdedup-engine/repository/composition_write.h"
#include "zelmdedup-engine/util/chunk_map.h"

namespace palisor::testing {

namespace {

namespace Task = DedupEngine::Grpc::Backup::Task;
using DedupEngine::SegmentInfo;

// Compositions the data channel serves lie here, below the repository root the reader names.
constexpr const char* CompositionDir = "@data/Composition";
// All cached files are records of one composition of this stream and session.
constexpr uint8_t CompositionStream = 1;
constexpr uint64_t CompositionSession = 9000;

DedupEngine::ChunkMapRead mapOf(const SegmentInfo& segment)
{
    if (segment.hasAddress()) {
        return {segment.getOffset(), segment.getAddress(), static_cast<uint16_t>(segment.getNum()), 0, false};
    }
    return {segment.getOffset(), static_cast<uint32_t>(segment.getNum()), false};
}

std::string contentOf(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

void StatefulBackupService::setAgentAction(int action)
{
    std::lock_guard lock(_mutex);
    _settings.agentAction = action;
}

void StatefulBackupService::forgetCachedFile(const std::string& path)
{
    std::lock_guard lock(_mutex);
    _forgottenFiles.insert(path);
}

void StatefulBackupService::_installAgentCachingFiles(LoopbackBackupServer& server)
{
    server.respond("/DedupEngine.Grpc.BackupService.V1.BackupTask/GetAgentCachingFiles", [this, &server](
                                                                                             const CapturedCall& call) {
        Task::GetAgentCachingFiles::Request request;
        if (!call.parseRequest(request)) {
            return Outcome::status(grpc::StatusCode::INVALID_ARGUMENT, "GetAgentCachingFiles: bad request");
        }
        Task::GetAgentCachingFiles::Response response;
        response.set_server_repository_id(_settings.serverRepositoryId);
        _writeCachingFiles(server.dataChannel(), response);
        return Outcome::reply(response);
    });
}

// Written afresh at every call, so that the answer covers what was stored by then.
void StatefulBackupService::_writeCachingFiles(LoopbackDataChannel& channel,
                                               DedupEngine::Grpc::Backup::Task::GetAgentCachingFiles_Response& answer)
{
    const orvik::ScopedTempFolder folder;
    const orvik::Path compositions = orvik::Path(folder.getPath()).join("Composition");
    std::filesystem::create_directories(compositions.str());
    {
        DedupEngine::CompositionWrite writer(compositions, CompositionStream, CompositionSession);
        std::lock_guard lock(_mutex);
        for (auto& [path, entry] : _files) {
            std::shared_lock fileLock(entry.mutex);
            if (!entry.stored.eofSize || _forgottenFiles.count(path) != 0) {
                continue;
            }
            std::vector<SegmentInfo> segments(entry.stored.segments.begin(), entry.stored.segments.end());
            std::stable_sort(segments.begin(), segments.end(),
                             [](const SegmentInfo& a, const SegmentInfo& b) { return a.getOffset() < b.getOffset(); });
            Task::CachingFile& cached = *answer.add_caching_files();
            cached.set_stream_id(CompositionStream);
            cached.set_session_id(CompositionSession);
            cached.set_composition_offset(writer.start());
            cached.set_fid(entry.stored.fid);
            for (const SegmentInfo& segment : segments) {
                if (segment.getType() != DedupEngine::ChunkType::Hole) {
                    writer.step(mapOf(segment));
                }
            }
            writer.finish(Json::Value(Json::objectValue));
        }
        writer.flushBuf();
    }
    for (const auto& file : std::filesystem::recursive_directory_iterator(compositions.str())) {
        if (file.is_regular_file()) {
            channel.putFile(std::string(CompositionDir) + "/" +
                                std::filesystem::relative(file.path(), compositions.str()).string(),
                            contentOf(file.path()));
        }
    }
}

} // namespace palisor::testing
