// The stateful stand-in's restore reads over its socket: the chunks a read answers, byte for byte
// as they were stored, wherever the range lies among the file's segments.
#include <gtest/gtest.h>

#include <list>
#include <optional>
#include <string>
#include <vector>

#include "orvik/api_retry/retry_policy.h"
#include "orvik/encoding.h"
#include "orvik/exception/server/exception"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/grpc/restore_api.h"

namespace {

using agent_test::krtDestination;
using DedupAgent::Grpc::BackupApi;
using DedupAgent::Grpc::RestoreApi;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;

constexpr uint64_t C = 4096;
// 8 data chunks, 2 zero chunks, 3 data chunks and 2 duplicates: the file ends at 15 * 4096 =
// 61440.
constexpr uint64_t FileChunks = 15;

// Stored chunk `index` of bucket 100: its index in every byte but the first two.
std::string chunkBytes(uint16_t index)
{
    std::string bytes(C, static_cast<char>('A' + index));
    // The raw index comes first, so chunk 0 starts with a NUL byte, which an answer handled as a C
    // string would lose. Chunk 1 reads \x01, '#', then 'B' to the end.
    bytes[0] = static_cast<char>(index);
    bytes[1] = '#';
    return bytes;
}

// One address maker for writing and for storing, so the segments and the stored bytes meet in the
// same bucket.
ChunkAddress at(uint16_t index)
{
    return ChunkAddress(1, 100, index);
}

// Passes the full file end with each update, even with the first one, which fills just the chunks
// from 10 on.
void writeUpdate(BackupApi& api, uint64_t fid, const std::list<SegmentInfo>& segments)
{
    std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(
        fid, orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD), FileChunks * C, {})};
    api.writeUpdate(BackupApi::genWriteFileRequest(FileChunks * C, std::move(files)));
}

// A file of a long data segment, a hole, and data and duplicate segments written in two updates, the
// second one before the first in the file: chunks 0-7 at 0, zeros at 8-9, chunks 8-10 at 10 and a
// duplicate of chunks 2-3 at 13. Every chunk is stored as plain bytes.
class StatefulRestoreRead : public ::testing::Test {
protected:
    // Brings the file into its final state before the restore stream opens it: both updates, the
    // close, then the chunk data. The token exists only once the stream has been created, which is
    // why the client is an optional filled in last.
    StatefulRestoreRead()
    {
        BackupApi backup(krtDestination(_server.port()), nullptr);
        const uint64_t fid = backup.openForWrite("/vol/r.img", "", 0, {}, std::nullopt).file_id();
        // Sent first although it lies later in the file. The expected reads depend on this order,
        // so swapping the two updates changes the answers.
        writeUpdate(backup, fid,
                    {SegmentInfo(ChunkType::New, 10 * C, at(8), 3), SegmentInfo(ChunkType::Dup, 13 * C, at(2), 2)});
        writeUpdate(backup, fid, {SegmentInfo(ChunkType::New, 0, at(0), 8), SegmentInfo(ChunkType::Zero, 8 * C, 2)});
        backup.close(fid, FileChunks * C);
        // Stores indexes 0 to 10. Index 11 is left out and is used by the last test as a chunk
        // without data. The duplicate segment needs nothing of its own, as it points at chunks 2
        // and 3.
        for (uint16_t index = 0; index < 11; ++index) {
            _service.storeChunkData(at(index), chunkBytes(index));
        }
        const std::string token = RestoreApi::createRestoreStream(
            krtDestination(_server.port(), ""), std::nullopt, false, "", std::nullopt, [] { return false; }, nullptr,
            std::nullopt, std::nullopt);
        _restore.emplace(krtDestination(_server.port(), token), orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
        _fd = _restore->open("/vol/r.img").first;
    }

    // Declaration order matters: the service is built from the server, and the restore client is
    // destroyed before both.
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    std::optional<RestoreApi> _restore;
    int _fd = 0;
};

TEST_F(StatefulRestoreRead, AReadAnswersTheWholeStoredChunksOfItsRangeInTheOrderTheyWereWritten)
{
    struct Case {
        const char* name;
        uint64_t offset;
        uint64_t end;
        // The stored chunks answered, in order, and the file offsets of the metas.
        std::vector<uint16_t> chunks;
        std::vector<uint64_t> metaOffsets;
    };
    // A read widens to whole chunks, and its end is exclusive. From 2 * C + 100 to 4 * C + 5 it
    // touches chunks 2, 3 and 4, with one meta at 2 * C, where the range begins and not where the
    // segment does. From 6 * C to 12 * C it answers chunks 8 and 9 of the first update before 6
    // and 7 of the second, and nothing for the hole. Ranges without data give an empty answer, not
    // an error.
    const std::vector<Case> cases{
        {"inside one segment", 2 * C + 100, 4 * C + 5, {2, 3, 4}, {2 * C}},
        {"one chunk's bytes", 5 * C + 1, 5 * C + 2, {5}, {5 * C}},
        {"across segments and the hole", 6 * C, 12 * C, {8, 9, 6, 7}, {10 * C, 6 * C}},
        {"the whole file", 0, FileChunks * C, {8, 9, 10, 2, 3, 0, 1, 2, 3, 4, 5, 6, 7}, {10 * C, 13 * C, 0}},
        {"the hole alone", 8 * C, 10 * C, {}, {}},
        {"up to the file's end", 14 * C + 7, FileChunks * C, {3}, {14 * C}},
        {"from the file's end on", FileChunks * C, 20 * C, {}, {}},
        {"past the file's end", 30 * C, 31 * C, {}, {}},
        {"an empty range", 3 * C, 3 * C, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = DedupAgent::BackupReader::parseReadStr(_restore->read(_fd, c.offset, c.end));
        std::string expected;
        for (const uint16_t index : c.chunks) {
            expected += chunkBytes(index);
        }
        // Compares the joined bytes, so a wrong order fails as surely as wrong contents.
        EXPECT_EQ(answer.bytes(), expected);
        std::vector<uint64_t> offsets;
        for (const auto& meta : answer.metas()) {
            offsets.push_back(meta.chunkmap.getOffset());
        }
        EXPECT_EQ(offsets, c.metaOffsets);
    }
}

TEST_F(StatefulRestoreRead, AReadAfterAFurtherWriteUpdateSeesItsSegments)
{
    // Past the file's end the read is empty. It is made first, to show that the later answer comes
    // from the new update.
    EXPECT_EQ(DedupAgent::BackupReader::parseReadStr(_restore->read(_fd, 15 * C, 16 * C)).size(), 0u);
    BackupApi backup(krtDestination(_server.port()), nullptr);
    const uint64_t fid = backup.openForWrite("/vol/r.img", "", 0, {}, std::nullopt).file_id();
    // Points at chunk 4, whose bytes the fixture has already stored, so no further data is needed.
    writeUpdate(backup, fid, {SegmentInfo(ChunkType::New, 15 * C, at(4), 1)});
    // Uses the descriptor opened before the update, without opening the file again: a read looks
    // at the segments as they are now, not as they were at open.
    EXPECT_EQ(DedupAgent::BackupReader::parseReadStr(_restore->read(_fd, 15 * C, 16 * C)).bytes(), chunkBytes(4));
}

TEST_F(StatefulRestoreRead, AReadOfAFileNotOpenOrOfAChunkNotStoredFails)
{
    // One file is open on the stream, so the next number up belongs to no file.
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { _restore->read(_fd + 1, 0, C); }, "");
    _restore->close(_fd);
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { _restore->read(_fd, 0, C); }, "");

    BackupApi backup(krtDestination(_server.port()), nullptr);
    const uint64_t fid = backup.openForWrite("/vol/s.img", "", 0, {}, std::nullopt).file_id();
    // Index 11 was not stored by the fixture. Writing and opening the file still succeed, and the
    // missing data shows when it is read, as data loss and not as not found.
    writeUpdate(backup, fid, {SegmentInfo(ChunkType::New, 0, at(11), 1)});
    const int fd = _restore->open("/vol/s.img").first;
    palisor::testing::expectError<orvik::exception::server::GrpcDataLoss>([&] { _restore->read(fd, 0, C); }, "");
}

} // namespace
