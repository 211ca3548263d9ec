// Backups of an agent repository that deduplicates on the agent, each by a stream of a real
// PalisorProxy against the stateful loopback backup server, and the restore of what one stored.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "palisor/testing/temp_dir.h"
#include "rebuilt_file.h"
#include "source_images.h"
#include "worker_repository.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"

namespace agent_test {

// Distinct blocks: nothing deduplicates within the image.
inline std::string uniqueBlocks(uint64_t bytes, uint64_t seed)
{
    std::string image(bytes, '\0');
    for (uint64_t block = 0; block < bytes / SourceImage::BlockSize; ++block) {
        fillRandomBlock(image.data() + block * SourceImage::BlockSize, seed + block);
    }
    return image;
}

class RepositoryBackups {
public:
    explicit RepositoryBackups(WorkerRepository& repo) : _repo(repo) {}

    // One stream backs the image up as `path` and checkpoints; the worker has ended on return.
    void backup(const std::string& path, const std::string& image)
    {
        using DedupAgent::Backup::DedupFile;
        using DedupAgent::Backup::StreamAction;
        constexpr int64_t NoLimit = DedupAgent::Worker::Client::NoLimit;
        _sequenceIds.push_back(_repo.service.lastCommitId());
        DedupAgent::Backup::StreamPtr stream = DedupAgent::Backup::createAndInitStream(
            orvik::Path(_repo.root), _repo.destination(), nullptr, {true, DedupAgent::BackupFileMode::Normal});
        const pid_t worker = StreamAction::getProcessId(stream);
        {
            DedupFile file(stream, DedupFile::BeginParams(orvik::Path(path), "Linux", orvik::Path(),
                                                          DedupEngine::FileExtraFlag(), orvik::TargetInfo{"vm", path},
                                                          {}, "chain-1"));
            for (uint64_t offset = 0; offset < image.size();) {
                const uint64_t len = std::min<uint64_t>(2 * 1024 * 1024, image.size() - offset);
                try {
                    file.write(offset, image.data() + offset, len, DedupEngine::Data, 20,
                               orvik::ChargeInfo::ByTransferSize);
                    offset += len;
                } catch (const orvik::exception::DedupEngine::WriteBufferFull&) {
                    // Both slots still busy: the same piece again.
                }
            }
            file.close(DedupFile::EndParams{image.size(), ""});
            ASSERT_TRUE(file.waitClose(NoLimit));
        }
        StreamAction::checkpoint(stream);
        ASSERT_TRUE(StreamAction::waitCheckpoint(stream, NoLimit).first);
        stream.reset();
        ASSERT_TRUE(workerEnded(worker));
    }

    // The file rebuilt from the buckets every stream so far stored on the data channel.
    std::string restored(const std::string& path) const
    {
        const auto stored = _repo.service.file(path);
        if (!stored) {
            ADD_FAILURE() << "the server has no " << path;
            return {};
        }
        const palisor::testing::TempDir pool;
        copyBucketsFromDataChannel(*stored, _repo.server.dataChannel(), _sequenceIds, pool.path());
        return rebuildFile(*stored, pool.path(), std::nullopt);
    }

    // Chunks the server was sent anew for the file.
    uint64_t newChunks(const std::string& path) const
    {
        const auto stored = _repo.service.file(path);
        return stored ? chunksOfType(*stored, {DedupEngine::ChunkType::New}) : ~uint64_t{0};
    }

private:
    WorkerRepository& _repo;
    std::vector<uint64_t> _sequenceIds;
};

} // namespace agent_test
