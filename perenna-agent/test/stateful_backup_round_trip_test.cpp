// Starts threads: the loopback server's, and streams that call it at once.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/exception/server/exception"
#include "orvik/scoped_resource/scoped_memory_file.h"
#include "orvik/target_info.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/stateful_backup_service.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-agent/grpc/restore_api.h"
#include "zelmdedup-engine/util/serialization.h"

namespace {

using agent_test::krtDestination;
using DedupAgent::Grpc::BackupApi;
using DedupAgent::Grpc::RestoreApi;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkInfo;
using DedupEngine::ChunkType;
using DedupEngine::SegmentInfo;

// Segment offsets are in bytes but segment lengths are in chunks of this size: a segment at 3 *
// ChunkBytes with length 2 covers bytes 12288 to 20480.
constexpr uint64_t ChunkBytes = 4096;

// One chunk per character, placed one after another from offset 0. Distinct characters give
// distinct contents and so distinct fingerprints. The fingerprint is computed inside the loop,
// while `data` is still alive.
std::list<ChunkInfo> chunksOf(const std::vector<char>& fills)
{
    std::list<ChunkInfo> chunks;
    for (size_t i = 0; i < fills.size(); ++i) {
        const std::string data(ChunkBytes, fills[i]);
        chunks.emplace_back(i * ChunkBytes, data.data(), data.size());
        chunks.back().computeFingerprintInplace();
    }
    return chunks;
}

// The buffer is sized for exactly the number of chunks that is then serialized into it. The body
// is binary, so it is copied by length into the request. is_dedup is left unset, and callers who
// want a query without deduplication set it to false themselves.
BackupApi::DedupQuery_Request dedupQueryOf(std::list<ChunkInfo>& chunks, uint64_t fid)
{
    orvik::ScopedMemoryFd body = DedupEngine::DedupQueryUtility::CreateSerializedRequestBuffer(chunks.size());
    DedupEngine::DedupQueryUtility::SerializeRequest(chunks.begin(), chunks.end(), static_cast<uint32_t>(chunks.size()),
                                                     body);
    BackupApi::DedupQuery_Request request;
    request.set_fingerprint(std::string(body.cdata(), body.size()));
    request.set_file_id(fid);
    return request;
}

// Follows one file through its whole life: connect, create the stream, query, write, checkpoint,
// close, then restore it through a separate restore stream. The steps depend on each other's
// results, such as the file id, the commit id and the restore token, so they cannot be reordered
// freely.
TEST(StatefulBackupRoundTrip, ABackupStreamWritesAFileThatReadsBackAsItsCompositions)
{
    palisor::testing::LoopbackBackupServer server;
    // Built on the server and declared after it, so it is destroyed first.
    palisor::testing::StatefulBackupService service(server);
    std::list<ChunkInfo> chunks = chunksOf({'a', 'b', 'c'});
    const ChunkAddress stored(1, 40, 7);
    // The copy fills a fixed array of 32 bytes, so the fingerprint must not be longer than that.
    // It registers chunk 'b' as already stored at bucket 40, index 7; its bytes are added much
    // later, before the restore.
    std::array<uint8_t, 32> known{};
    std::copy(std::next(chunks.begin())->getFingerprint().begin(), std::next(chunks.begin())->getFingerprint().end(),
              known.begin());
    service.addStoredChunk(known, stored);

    BackupApi api(krtDestination(server.port()), nullptr);
    // Has to come before connectServer, whose answer is checked below to echo the target id
    // "disk-1".
    api.setTargetInfo(orvik::TargetInfo{"volume", "disk-1"});
    const auto connected = api.connectServer(std::string(16, '\x11'), std::string("data-key"), {});
    EXPECT_EQ(connected.swift_thread_num(), 4u);
    EXPECT_TRUE(connected.has_data_key_id());
    EXPECT_EQ(connected.target_info().target_id(), "disk-1");
    EXPECT_EQ(connected.server_repository_id(), 77u);

    // Uses the same uuid as the connection, and the data key id which the server handed out
    // because connectServer was given a data key.
    const auto created = api.createStream(std::string(16, '\x11'), connected.data_key_id());
    EXPECT_EQ(created.streamId, 1);
    EXPECT_FALSE(created.suspendCommitIdRange.has_value());
    const uint64_t fid = api.openForWrite("/vol/disk-1.img", "", 0, {"volume", "disk-1"}, std::nullopt).file_id();

    // The middle chunk is known to the server; the others are new.
    const auto answer =
        DedupEngine::DedupQueryUtility::DeserializeResponse(api.dedupQuery(dedupQueryOf(chunks, fid)).result());
    // An ASSERT, because the lines below index the answer without further checks.
    ASSERT_EQ(answer.size(), 3u);
    EXPECT_EQ(answer[0].getChunkType(), ChunkType::New);
    EXPECT_EQ(answer[1].getChunkType(), ChunkType::Dup);
    EXPECT_EQ(answer[1].getChunkAddress().exportData(), stored.exportData());
    EXPECT_EQ(answer[2].getChunkType(), ChunkType::New);
    // The same chunks with deduplication switched off: the server answers no result at all,
    // although it knows the middle chunk.
    BackupApi::DedupQuery_Request notDeduplicated = dedupQueryOf(chunks, fid);
    notDeduplicated.set_is_dedup(false);
    EXPECT_TRUE(api.dedupQuery(notDeduplicated).result().empty());

    // The new chunks went to bucket 100 of stream 1; the write update commits all three.
    const std::list<SegmentInfo> segments{
        SegmentInfo(ChunkType::New, 0, ChunkAddress(1, 100, 0)),
        SegmentInfo(ChunkType::Dup, ChunkBytes, stored),
        SegmentInfo(ChunkType::New, 2 * ChunkBytes, ChunkAddress(1, 100, 33)),
        SegmentInfo(ChunkType::Zero, 3 * ChunkBytes, 2),
    };
    // The segments cover the file without a gap: three single chunks at 0, 4096 and 8192, then two
    // zero chunks from 12288 to 20480. The zero segment has no address, as nothing is stored for
    // it. Indexes 0 and 33 are far enough apart to fall into two extents of bucket 100, which the
    // extent query below relies on.
    const std::string compData = orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD);
    // The file's end is 5 * ChunkBytes = 20480 and includes the zero chunks, while the request's
    // size below is 3 * ChunkBytes = 12288, for the three data chunks.
    std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(fid, compData, 5 * ChunkBytes, {})};
    const uint64_t commit =
        api.writeUpdate(BackupApi::genWriteFileRequest(3 * ChunkBytes, std::move(files))).commit_id();
    // The commit id is one past the highest bucket written, 100 + 1. The duplicate in bucket 40
    // does not change it.
    EXPECT_EQ(commit, 101u) << "the commit covers bucket 100";
    // The checkpoint must report the commit id of the write just made, which shows that nothing
    // was left behind uncommitted.
    EXPECT_EQ(api.checkpoint({created.streamId}).commit_infos(0).commit_id(), commit);
    api.close(fid, 5 * ChunkBytes);

    const auto compositions = api.readCompositions(fid, 0, 5 * ChunkBytes, 1 << 20, 16);
    ASSERT_EQ(compositions.chunkMaps.size(), 4u);
    // Walks the four maps in file order. Every ++map below moves on by one, so these checks cannot
    // be reordered or removed singly without shifting the later ones.
    auto map = compositions.chunkMaps.begin();
    EXPECT_EQ(map->getAddress().exportData(), ChunkAddress(1, 100, 0).exportData());
    EXPECT_EQ((++map)->getAddress().exportData(), stored.exportData());
    EXPECT_EQ((++map)->getAddress().getChunkIdx(), 33);
    EXPECT_TRUE((++map)->isZero());
    // Still the fourth map, the zero one. Its length counts chunks, not bytes.
    EXPECT_EQ(map->getLength(), 2u);
    EXPECT_EQ(compositions.endOffset, 5 * ChunkBytes);
    // The data size leaves out the two zero chunks: 12288 bytes, against an end offset of 20480.
    EXPECT_EQ(compositions.dataSize, 3 * ChunkBytes);

    // Bucket 100 uses its extents 0 and 1; a bucket never written is left unanswered.
    const auto extents = api.queryBucketExtentSet({ChunkAddress::makeAddrID(1, 100)}, {ChunkAddress::makeAddrID(1, 5)});
    ASSERT_EQ(extents.size(), 1u);
    // One bit per extent: index 0 lies in extent 0 and index 33 in extent 1, giving 0b11.
    EXPECT_EQ(extents.begin()->second.to_ulong(), 0b11u);

    EXPECT_EQ(api.getAgentAction({fid}).agent_action(), DedupEngine::Grpc::Backup::Task::None);
    api.notifyAgentActionDone(DedupEngine::Grpc::Backup::Task::Compact);
    EXPECT_EQ(service.notifiedAgentActions(), std::vector<int>{DedupEngine::Grpc::Backup::Task::Compact});

    // A static call with its own destination, not a method on `api`. The flag is false for a
    // stream that is finished; the resume test passes true when it suspends one.
    BackupApi::DeleteStream(krtDestination(server.port()), false, nullptr);
    EXPECT_TRUE(service.streamClosed());
    const auto file = service.file("/vol/disk-1.img");
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->segments.size(), 4u);
    // eofSize is signed, hence the cast, which keeps the comparison between equal types.
    EXPECT_EQ(file->eofSize, static_cast<int64_t>(5 * ChunkBytes));

    // The buckets hold what the data channel carried; a restore stream reads the file back.
    service.storeChunkData(ChunkAddress(1, 100, 0), std::string(ChunkBytes, 'a'));
    // The write update carried this chunk's address as a duplicate and no bytes. Without storing
    // them here, the restore read would have nothing to answer for the middle chunk.
    service.storeChunkData(stored, std::string(ChunkBytes, 'b'));
    service.storeChunkData(ChunkAddress(1, 100, 33), std::string(ChunkBytes, 'c'));
    // Creating the stream comes first and returns the token. Later calls on the stream carry that
    // token in their destination, which is how the server tells restore streams apart.
    const std::string token = RestoreApi::createRestoreStream(
        krtDestination(server.port(), ""), std::nullopt, false, "", std::nullopt, [] { return false; }, nullptr,
        std::string("/vol/disk-1.img"), std::nullopt);
    EXPECT_EQ(service.openRestoreStreams(), 1u);
    const RestoreApi restore(krtDestination(server.port(), token), nullptr);
    restore.keepAliveStream();
    const auto [fd, size] = restore.open("/vol/disk-1.img");
    EXPECT_EQ(size, 5 * ChunkBytes);
    // The first field is true for a hole, the second is the byte offset and the third the length
    // in chunks. The three data chunks stay separate blocks, as their addresses do not follow one
    // another.
    const orvik::BlockInfoList expectedBlocks{
        {false, 0, 1}, {false, ChunkBytes, 1}, {false, 2 * ChunkBytes, 1}, {true, 3 * ChunkBytes, 2}};
    EXPECT_EQ(restore.getBlockLocations(fd, 0, size, 16), expectedBlocks);
    // A read answers the restore metas of the range's data chunks and their stored bytes; the
    // chunks given as plain bytes are answered uncompressed and under no data key.
    const auto readBack = [&](uint64_t offset, uint64_t end) {
        const auto answer = DedupAgent::BackupReader::parseReadStr(restore.read(fd, offset, end));
        std::string mapped;
        for (const auto& meta : answer.metas()) {
            EXPECT_EQ(meta.dataKeyId, 0u);
            for (const auto& info : meta.compressInfo) {
                EXPECT_EQ(info, (DedupEngine::CompressInfo{DedupEngine::CompressType::None, ChunkBytes}));
            }
            // Writes each meta as "offset:address;", so that one string comparison covers the
            // number, order, offsets and addresses of the metas.
            mapped += std::to_string(meta.chunkmap.getOffset()) + ":" + meta.chunkmap.getAddress().str() + ";";
        }
        // Copies the bytes into a string of its own, because `answer` ends with the lambda.
        return std::make_pair(std::string(answer.bytes()), mapped);
    };
    const std::string abc = std::string(ChunkBytes, 'a') + std::string(ChunkBytes, 'b') + std::string(ChunkBytes, 'c');
    const auto whole = readBack(0, size);
    EXPECT_EQ(whole.first, abc);
    EXPECT_EQ(whole.second, "0:" + ChunkAddress(1, 100, 0).str() + ";4096:" + stored.str() +
                                ";8192:" + ChunkAddress(1, 100, 33).str() + ";");
    // Whole chunks of the range; the zero chunks carry no meta.
    EXPECT_EQ(readBack(ChunkBytes - 2, ChunkBytes + 2).first, abc.substr(0, 2 * ChunkBytes));
    // Bytes 12288 to 20480 are all zero chunks, so there is neither a meta nor data to list.
    EXPECT_EQ(readBack(3 * ChunkBytes, size).second, "");
    // The pair is data bytes, then zero bytes: 12288 and 8192 for the whole file.
    EXPECT_EQ(restore.getDataSize(fd, 0, size), std::make_pair(3 * ChunkBytes, 2 * ChunkBytes));
    // Counts exact bytes, not whole chunks as a read does. From 4097 to 16384 there are 12288 -
    // 4097 = 8191 data bytes and 16384 - 12288 = 4096 zero bytes.
    EXPECT_EQ(restore.getDataSize(fd, ChunkBytes + 1, 4 * ChunkBytes), std::make_pair(2 * ChunkBytes - 1, ChunkBytes));
    // The two reads that returned data gave three and two chunks: 12288 + 8192 = 20480 bytes. The
    // progress must be strictly greater, since the answers carried metas besides the chunk bytes.
    EXPECT_GT(restore.getProgress(fd), abc.size() + abc.size() / 3 * 2);
    restore.close(fd);
    // Once closed, the descriptor is gone for the stream, and reading through it fails as not
    // found instead of returning empty data.
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { restore.read(fd, 0, 1); }, "");
    RestoreApi::deleteRestoreStream(krtDestination(server.port(), token));
    EXPECT_EQ(service.openRestoreStreams(), 0u);
}

// Re-created after a suspension, the stream is told which of its buckets the server holds beyond
// the last checkpoint and which file it was writing.
TEST(StatefulBackupRoundTrip, AResumedStreamLearnsItsUncommittedBucketsAndTheSuspendedFile)
{
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::StatefulBackupService service(server);
    BackupApi api(krtDestination(server.port()), nullptr);
    const std::string uuid(16, '\x11');
    api.connectServer(uuid, std::nullopt, {});
    // The id is kept because the bucket addresses written and expected below are built from it.
    const uint8_t stream = api.createStream(uuid, std::nullopt).streamId;
    const uint64_t fid = api.openForWrite("/vol/a.img", "", 0, {"volume", "a"}, std::nullopt).file_id();
    // Writes one new chunk at file offset 0 into the given bucket and returns the commit id,
    // bucket + 1. Repeated calls overwrite the same place in the file; what matters here is which
    // buckets get used.
    const auto writeAt = [&](uint64_t bucket) {
        const std::list<SegmentInfo> segments{SegmentInfo(ChunkType::New, 0, ChunkAddress(stream, bucket, 0))};
        const std::string compData = orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD);
        std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(fid, compData, std::nullopt, {})};
        return api.writeUpdate(BackupApi::genWriteFileRequest(ChunkBytes, std::move(files))).commit_id();
    };
    // The order matters: the service is first told which file to report, then the stream is
    // deleted with the suspend flag, then it is created again under the same uuid. The same uuid
    // must bring back the same stream id, or the expected addresses would name another stream.
    const auto suspendAndCreate = [&](std::optional<palisor::testing::StatefulBackupService::ResumedFile> file) {
        service.suspendStream(12, std::move(file));
        BackupApi::DeleteStream(krtDestination(server.port()), true, nullptr);
        const auto created = api.createStream(uuid, std::nullopt);
        EXPECT_EQ(created.streamId, stream);
        return created;
    };

    EXPECT_EQ(writeAt(100), 101u);
    EXPECT_EQ(api.checkpoint({stream}).commit_infos(0).commit_id(), 101u);
    // Written after the checkpoint at 101 and not checkpointed, so this is the part the resumed
    // stream has to be told about.
    EXPECT_EQ(writeAt(1030), 1031u);
    auto created = suspendAndCreate(palisor::testing::StatefulBackupService::ResumedFile{"/vol/a.img", ChunkBytes});
    ASSERT_TRUE(created.suspendCommitIdRange.has_value());
    // The checkpoint at 101 covers buckets up to 100, so the range starts at 101. Its end is
    // inclusive: 1030 is the last bucket written, one below the commit id 1031.
    EXPECT_EQ(created.suspendCommitIdRange->getStartAddrId(), ChunkAddress::makeAddrID(stream, 101));
    EXPECT_EQ(created.suspendCommitIdRange->getEndAddrId(), ChunkAddress::makeAddrID(stream, 1030));
    // The file is reported to the service by path, and comes back as the id that openForWrite gave
    // before the suspension.
    EXPECT_EQ(created.suspendFid, std::optional<uint64_t>(fid));

    // Nothing written since the checkpoint: no range; a file never opened has no id.
    EXPECT_EQ(api.checkpoint({stream}).commit_infos(0).commit_id(), 1031u);
    // The checkpoint now equals the last commit, 1031, so a range would start past its own end and
    // is left out instead.
    created = suspendAndCreate(palisor::testing::StatefulBackupService::ResumedFile{"/vol/other.img", 0});
    EXPECT_FALSE(created.suspendCommitIdRange.has_value());
    EXPECT_FALSE(created.suspendFid.has_value());
}

// Sends the segments as a single write update for one file. `eof` serves both as the file's end
// and as the request's size, and the commit id is dropped, so use this where neither distinction
// matters.
void writeUpdate(BackupApi& api, uint64_t fid, const std::list<SegmentInfo>& segments, uint64_t eof)
{
    std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(
        fid, orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD), eof, {})};
    api.writeUpdate(BackupApi::genWriteFileRequest(eof, std::move(files)));
}

// Chunks whose contents are told apart by their ids.
std::list<ChunkInfo> chunksWithIds(const std::vector<uint64_t>& ids)
{
    std::list<ChunkInfo> chunks;
    for (size_t i = 0; i < ids.size(); ++i) {
        std::string data(ChunkBytes, 'x');
        // The id takes the first eight bytes and the rest is 'x'. Equal ids therefore give equal
        // contents and equal fingerprints, which the second version uses to have its unchanged
        // chunks recognized.
        std::memcpy(data.data(), &ids[i], sizeof(ids[i]));
        chunks.emplace_back(i * ChunkBytes, data.data(), data.size());
        chunks.back().computeFingerprintInplace();
    }
    return chunks;
}

// Two versions of a file of its own, in bucket 100 + n, of chunks no other file has: what the
// server answers the second version's dedup query, reference blocks, compositions and the bucket's
// extents.
std::string backUpTwoVersions(uint16_t port, uint64_t n)
{
    constexpr uint64_t Chunks = 64;
    // No connectServer or createStream here: the function goes straight to opening files, and its
    // addresses name stream 1 directly.
    BackupApi api(krtDestination(port), nullptr);
    const std::string first = "/vol/" + std::to_string(n) + "/a.img";
    const uint64_t bucket = 100 + n;
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < Chunks; ++i) {
        // Ids are spaced by 1000 so that no two files share a chunk: n = 1 uses 1000 to 1063 and
        // later 1999. A shared chunk could be answered as a duplicate of another file's, making
        // the result depend on timing.
        ids.push_back(n * 1000 + i);
    }
    std::list<ChunkInfo> chunks = chunksWithIds(ids);
    const uint64_t firstFid = api.openForWrite(first, "", 0, {}, std::nullopt).file_id();
    // The answer is not needed but the query is: the write update that follows carries addresses
    // and no fingerprints, so this is where the server gets to see them.
    api.dedupQuery(dedupQueryOf(chunks, firstFid));
    writeUpdate(api, firstFid, {SegmentInfo(ChunkType::New, 0, ChunkAddress(1, bucket, 0), Chunks)},
                Chunks * ChunkBytes);

    // The second version changes two chunks and writes only them.
    ids[5] = ids[6] = n * 1000 + 999;
    // Chunks 5 and 6 now share one new id, so their contents differ from the first version but
    // equal each other. The other 62 keep their ids.
    chunks = chunksWithIds(ids);
    // The second argument names the first version as the one to build on, which lets the new file
    // inherit the chunks it does not write itself.
    const uint64_t fid = api.openForWrite(first + ".2", first, 0, {}, std::nullopt).file_id();
    std::string seen;
    for (const ChunkInfo& chunk :
         DedupEngine::DedupQueryUtility::DeserializeResponse(api.dedupQuery(dedupQueryOf(chunks, fid)).result())) {
        // Everything the server answers is appended as text, so two runs can be compared as
        // strings and a difference is visible in the failure message.
        seen += chunk.str() + " " + chunk.getChunkAddress().str() + "\n";
    }
    BackupApi::ReferenceBlock_Request asked;
    asked.set_file_id(fid);
    asked.add_blocks()->set_chunk_num(Chunks);
    seen += api.readReferenceBlock(asked).DebugString();
    // Index 64 is the first free one in the bucket, as the first version used 0 to 63. The two
    // chunks go to file offset 20480, in the middle of the inherited ones.
    writeUpdate(api, fid, {SegmentInfo(ChunkType::New, 5 * ChunkBytes, ChunkAddress(1, bucket, Chunks), 2)},
                Chunks * ChunkBytes);
    for (const auto& map : api.readCompositions(fid, 0, Chunks * ChunkBytes, 1 << 20, 1024).chunkMaps) {
        seen += std::to_string(map.getOffset()) + "+" + std::to_string(map.getLength()) + " " + map.getAddress().str() +
                "\n";
    }
    // Taking begin() without a check relies on the bucket having been written above, as the server
    // leaves unwritten buckets out of its answer.
    seen += api.queryBucketExtentSet({ChunkAddress::makeAddrID(1, bucket)}, {}).begin()->second.to_string();
    return seen;
}

// The sequential run is the reference: each concurrent result must equal the one for the same n.
// This works because the results hold nothing that depends on the order in which the streams are
// served.
TEST(StatefulBackupRoundTrip, StreamsOnTheirOwnFilesAtOnceGetTheAnswersTheyGetOneAfterAnother)
{
    constexpr uint64_t Streams = 6;
    // Filled in a scope of its own, so that the first server and service are gone and the
    // concurrent run starts from an empty state.
    std::vector<std::string> alone(Streams);
    {
        palisor::testing::LoopbackBackupServer server;
        palisor::testing::StatefulBackupService service(server);
        for (uint64_t n = 0; n < Streams; ++n) {
            alone[n] = backUpTwoVersions(static_cast<uint16_t>(server.port()), n);
        }
    }
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::StatefulBackupService service(server);
    // Sized before the threads start, and each thread writes its own element. No lock is needed as
    // long as the vector is not resized meanwhile.
    std::vector<std::string> together(Streams);
    std::vector<std::thread> threads;
    for (uint64_t n = 0; n < Streams; ++n) {
        // `n` is captured by value because the loop changes it while the threads run. The rest is
        // taken by reference and outlives them, as they are joined below.
        threads.emplace_back([&, n] { together[n] = backUpTwoVersions(static_cast<uint16_t>(server.port()), n); });
    }
    for (std::thread& thread : threads) {
        // All threads must be finished before the results are read, and before the service and
        // server they call are destroyed.
        thread.join();
    }
    for (uint64_t n = 0; n < Streams; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(together[n], alone[n]);
        // Unchanged chunks are duplicates, the second version inherits them.
        EXPECT_NE(alone[n].find("Dup"), std::string::npos);
        // The first map covers chunks 0 to 4, five inherited chunks ahead of the changed ones. The
        // trailing space ends the length, so that "0+57" does not match.
        EXPECT_NE(alone[n].find("0+5 "), std::string::npos);
    }
}

TEST(StatefulRestoreStream, OnlyItsOwnStreamReachesAFileAndNothingIsReadThatWasNotWritten)
{
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::StatefulBackupService service(server);
    BackupApi backup(krtDestination(server.port()), nullptr);
    const uint64_t fid = backup.openForWrite("/vol/b.img", "", 0, {}, std::nullopt).file_id();
    const std::list<SegmentInfo> segments{SegmentInfo(ChunkType::New, 0, ChunkAddress(1, 100, 0))};
    std::vector<BackupApi::WriteFile_File> files{BackupApi::genWriteFile(
        fid, orvik::toBase64(SegmentInfo::serializeList(segments), orvik::Base64Mode::STANDARD), ChunkBytes, {})};
    backup.writeUpdate(BackupApi::genWriteFileRequest(ChunkBytes, std::move(files)));

    // Returns a new stream's token on each call, so the clients below work on separate streams of
    // the same server.
    const auto createStream = [&] {
        return RestoreApi::createRestoreStream(
            krtDestination(server.port(), ""), std::nullopt, false, "", std::nullopt, [] { return false; }, nullptr,
            std::nullopt, std::nullopt);
    };
    // Has no retries, so that the data loss expected below is reported from the first failed
    // attempt.
    const RestoreApi first(krtDestination(server.port(), createStream()),
                           orvik::RetryPolicy::GetGrpcNoRetryPolicy(std::nullopt));
    const RestoreApi second(krtDestination(server.port(), createStream()), nullptr);
    const RestoreApi unknown(krtDestination(server.port(), "no-such-stream"), nullptr);
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { unknown.open("/vol/b.img"); }, "");
    // A missing file on a valid stream gives the same error type as an unknown stream, so the type
    // alone does not tell a caller which of them it was.
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { first.open("/vol/none.img"); }, "");

    const int fd = first.open("/vol/b.img").first;
    // The descriptor was opened by `first`. On another stream it is unknown, even though that
    // stream belongs to the same server and the file exists.
    palisor::testing::expectError<orvik::exception::server::GrpcNotFound>([&] { second.read(fd, 0, ChunkBytes); }, "");
    // The bucket data was never stored.
    palisor::testing::expectError<orvik::exception::server::GrpcDataLoss>([&] { first.read(fd, 0, ChunkBytes); }, "");
    service.storeChunkData(ChunkAddress(1, 100, 0), "short");
    const auto answer = DedupAgent::BackupReader::parseReadStr(first.read(fd, 0, ChunkBytes));
    // The stored data is 5 bytes long and the chunk 4096, so the answer is filled up with 4091
    // zero bytes. The same descriptor that failed above now works, as the lookup happens at the
    // read.
    EXPECT_EQ(answer.bytes(), "short" + std::string(ChunkBytes - 5, '\0'));
    EXPECT_EQ(answer.metas().size(), 1u);
}

} // namespace
