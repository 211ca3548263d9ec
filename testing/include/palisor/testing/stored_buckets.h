// The buckets a file stored on the loopback backup server's data channel, copied into a pool directory of the
// local layout: for rebuilding the file from them, or for the server's restore reads to serve them.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvik/path.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "zelmdedup-engine/repository/bucket_util.h"

namespace palisor::testing {

// Copies the buckets the file's segments use from the data channel (stored as "<bucket>.<sequence
// id>" by the streams given) into a pool directory of the local layout.
inline void copyBucketsFromDataChannel(const StatefulBackupService::StoredFile& file,
                                       const LoopbackDataChannel& channel, const std::vector<uint64_t>& sequenceIds,
                                       const std::string& pool)
{
    std::set<uint64_t> copied;
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        if (!segment.hasAddress() || !copied.insert(segment.getAddress().getAddrID()).second) {
            continue;
        }
        const DedupEngine::ChunkAddress& address = segment.getAddress();
        const std::string relative =
            DedupEngine::getBucketRelativePath(address.getStreamID(), address.getBucketID()).str();
        for (const uint64_t sequenceId : sequenceIds) {
            const std::string name = relative + "." + std::to_string(sequenceId);
            if (auto image = channel.file(name)) {
                const std::filesystem::path target = std::filesystem::path(pool) / name;
                std::filesystem::create_directories(target.parent_path());
                writeFile(target.string(), *image);
            }
        }
    }
}

} // namespace palisor::testing
