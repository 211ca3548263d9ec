// The restore reader's pieces that need no server: cutting located blocks into jobs, the window of
// ranges in flight, the mapping of file offsets onto a job's buffer, and the checks on what a
// server answers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/agent_destination.h"
#include "zelmdedup-agent/backup_reader/backup_reader.h"
#include "zelmdedup-agent/restore/data_reader.h"
#include "zelmdedup-agent/restore/decrypt_info.h"
#include "zelmdedup-agent/restore/restore_job.h"
#include "zelmdedup-engine/util/chunk_map_record.h"
#include "zelmdedup-engine/util/crypto_key.h"

namespace {

using namespace DedupAgent::Restore;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkMapRead;
using DedupEngine::ChunkMeta;
using DedupEngine::ChunkMetaList;
using orvik::BlockInfo;
using orvik::BlockInfoList;
using palisor::testing::expectError;

constexpr uint64_t Chunk = 4096;
constexpr uint64_t MiB = 1024 * 1024;

// The length is given in chunks and the offset in bytes: data(MiB, 256) covers 1 MiB to 2 MiB.
BlockInfo data(uint64_t offset, uint64_t chunks)
{
    return BlockInfo{false, offset, chunks};
}
BlockInfo zero(uint64_t offset, uint64_t chunks)
{
    return BlockInfo{true, offset, chunks};
}

// Describes mapNum stored chunks that appear repeat more times in a row in the file. meta(o, 2, 2)
// therefore covers 6 chunks of the file with 2 chunks of stored data. A dataKeyId of 0 marks the
// chunks as not encrypted.
ChunkMeta meta(uint64_t offset, uint16_t mapNum, uint16_t repeat = 0, uint64_t dataKeyId = 0)
{
    ChunkMeta result{ChunkMapRead(offset, ChunkAddress(1, 100, 0), mapNum, repeat, false), {}, dataKeyId};
    // One entry per stored chunk, not per repeat, each uncompressed and 4096 bytes long.
    result.compressInfo.assign(mapNum, DedupEngine::CompressInfo{DedupEngine::CompressType::None, 4096});
    return result;
}

// Every job cut from `blocks` with the default budgets.
std::vector<BlockInfoList> cutAll(BlockInfoList blocks, uint32_t maxRecord = 3000, uint32_t maxChunks = 256)
{
    // split_blocks takes what it puts in a job off the front of the list, and the loop ends when
    // nothing is left. maxRecord must be above 0: with 0 nothing is taken and the loop would not
    // end.
    std::vector<BlockInfoList> jobs;
    while (!blocks.empty()) {
        jobs.push_back(split_blocks(maxRecord, maxChunks, blocks));
    }
    return jobs;
}

TEST(RestoreCutting, JobsKeepToTheirBlockAndChunkBudgets)
{
    // A data block of 600 chunks: 256, 256 and 88 chunks, the later ones 1 MiB and 2 MiB on.
    EXPECT_EQ(cutAll({data(0, 600)}),
              (std::vector<BlockInfoList>{{data(0, 256)}, {data(MiB, 256)}, {data(2 * MiB, 88)}}));

    // 3000 zero blocks fill the first job; the data block after them starts the next.
    BlockInfoList zeros;
    // Adjacent zero blocks of one chunk each, exactly as many as the block budget allows.
    for (uint64_t i = 0; i < 3000; ++i) {
        zeros.push_back(zero(i * Chunk, 1));
    }
    BlockInfoList many = zeros;
    many.push_back(data(3000 * Chunk, 4));
    const auto jobs = cutAll(many);
    ASSERT_EQ(jobs.size(), 2u);
    // All 3000 zero chunks fit in one job although the chunk budget is 256, so only data chunks
    // count towards that budget.
    EXPECT_EQ(jobs[0], zeros);
    EXPECT_EQ(jobs[1], BlockInfoList{data(3000 * Chunk, 4)});

    // Zero blocks after the chunk budget still join the job, up to the next data block.
    EXPECT_EQ(cutAll({data(0, 256), zero(MiB, 2), zero(MiB + 2 * Chunk, 1), data(MiB + 3 * Chunk, 1)}),
              (std::vector<BlockInfoList>{{data(0, 256), zero(MiB, 2), zero(MiB + 2 * Chunk, 1)},
                                          {data(MiB + 3 * Chunk, 1)}}));
    // A cut inside a later block keeps the blocks before it.
    EXPECT_EQ(cutAll({data(0, 200), data(200 * Chunk, 100)}),
              (std::vector<BlockInfoList>{{data(0, 200), data(200 * Chunk, 56)}, {data(256 * Chunk, 44)}}));

    // A block budget of 0 yields an empty job and leaves the list as it was.
    BlockInfoList untouched{data(0, 1)};
    EXPECT_TRUE(split_blocks(0, 256, untouched).empty());
    EXPECT_EQ(untouched.size(), 1u);

    // The range runs from the first block's start to the last one's end: 3 zero chunks and 2 data
    // chunks make 20480 bytes.
    EXPECT_EQ(get_file_range({zero(8192, 3), data(8192 + 3 * Chunk, 2)}).len, 5 * Chunk);
    expectError<orvik::exception::Exception>([] { get_file_range({}); }, "impossible blocks should not be empty()");
}

TEST(RestoreCutting, TheWindowTakesRangesInOrderAndReleasesEachOnce)
{
    SlideWindow window;
    // A range may begin exactly where the one before ended, as 100 does here. After the second
    // push the end stands at 150, so a range starting at 120 is refused.
    window.push({0, 100});
    window.push({100, 50});
    expectError<orvik::exception::Exception>(
        [&] {
            window.push({120, 10});
        },
        "impossible, offset [120] (len [10]) should not smaller than offset[150]");
    // Out of order releases are fine; a second release of a range is not.
    window.pop({100, 50});
    // The length must match the registered one. The refused release leaves the range in the
    // window, which is why the correct one after it still succeeds.
    expectError<orvik::exception::Exception>(
        [&] {
            window.pop({0, 99});
        },
        "impossible, offset [0] (len [99]) not match previous registered len "
        "[100]");
    window.pop({0, 100});
    expectError<orvik::exception::Exception>(
        [&] {
            window.pop({0, 100});
        },
        "impossible, offset [0] (len [100]) not found");
    // An empty range is registered too. Its end is also 200, so the next push at 200 passes the
    // order check and is refused only because that start is already taken.
    window.push({200, 0});
    expectError<orvik::exception::Exception>(
        [&] {
            window.push({200, 5});
        },
        "impossible, offset [200] (len [0]) already exist, insert len[5]");
}

// One delivery of the reader, with its place in the buffer as an index, so that expected values
// can be written down without knowing the buffer's address.
struct MappedRun {
    uint64_t offset;
    size_t bufferAt;
    uint64_t len;
    bool operator==(const MappedRun&) const = default;
};

std::vector<MappedRun> runsOf(const ChunkMetaList& metas, const std::string& buffer,
                              const std::vector<std::pair<uint64_t, uint64_t>>& reads)
{
    // One reader serves all the ranges, and a single read may call back several times, once per
    // contiguous run in the buffer.
    DataReader reader(metas, buffer.data(), static_cast<uint32_t>(buffer.size()));
    std::vector<MappedRun> runs;
    for (const auto& [start, end] : reads) {
        reader.read(start, end, [&](uint64_t offset, const char* at, uint64_t len) {
            runs.push_back(MappedRun{offset, static_cast<size_t>(at - buffer.data()), len});
        });
    }
    return runs;
}

TEST(RestoreMapping, FileOffsetsMapOntoTheBufferAndRepeatsShareTheirBytes)
{
    const std::string buffer(4 * Chunk, 'x');
    // 32768, the offset that the error texts below contain.
    const uint64_t o = 8 * Chunk;
    // Two chunks repeated twice more: three runs from the same 8192 bytes.
    EXPECT_EQ(
        runsOf({meta(o, 2, 2)}, buffer, {{o, o + 6 * Chunk}}),
        (std::vector<MappedRun>{{o, 0, 2 * Chunk}, {o + 2 * Chunk, 0, 2 * Chunk}, {o + 4 * Chunk, 0, 2 * Chunk}}));
    // From 100 bytes into the first chunk, then the next meta's data after the first one's.
    EXPECT_EQ(runsOf({meta(o, 1), meta(o + Chunk, 2)}, buffer, {{o + 100, o + 3 * Chunk}}),
              (std::vector<MappedRun>{{o + 100, 100, Chunk - 100}, {o + Chunk, Chunk, 2 * Chunk}}));
    // Ending inside the last repeat delivers up to the end.
    EXPECT_EQ(runsOf({meta(o, 1, 1)}, buffer, {{o, o + Chunk + 10}}),
              (std::vector<MappedRun>{{o, 0, Chunk}, {o + Chunk, 0, 10}}));

    struct Fault {
        ChunkMetaList metas;
        size_t bufferBytes;
        uint64_t start, end;
        std::string error;
    };
    // In order: two chunks are described but the buffer holds one; twice, the meta covers three
    // chunks and the read ends before them; the read starts one byte ahead of the meta; it starts
    // in the second repeat, where only the first is allowed; and there is no meta at all.
    const Fault faults[] = {
        {{meta(o, 2)}, Chunk, o, o + 2 * Chunk, "Impossible, size exceed data buffer's size"},
        {{meta(o, 1, 2)}, Chunk, o, o + Chunk, "Impossible, chunkmap range exceed block info"},
        {{meta(o, 1, 2)}, Chunk, o, o + 100, "Impossible, chunkmap range exceed block info"},
        {{meta(o, 1)}, Chunk, o - 1, o + 1, "Impossible, offset[32767] is not include in chunk map[32768]"},
        {{meta(o, 1, 1)}, Chunk, o + Chunk, o + 2 * Chunk, "is not include in first repeat of chunk map[32768]"},
        {{}, Chunk, o, o + 1, "Impossible, no chunkmap for offset[32768]"},
    };
    for (const Fault& fault : faults) {
        const std::string small(fault.bufferBytes, 'y');
        DataReader reader(fault.metas, small.data(), static_cast<uint32_t>(small.size()));
        // Counts what is handed out before the error, so that a run reaching past the buffer is
        // noticed even though the read fails afterwards.
        uint64_t delivered = 0;
        const std::string message = palisor::testing::messageOf<orvik::exception::Exception>([&] {
            reader.read(fault.start, fault.end, [&](uint64_t, const char*, uint64_t len) { delivered += len; });
        });
        EXPECT_NE(message.find(fault.error), std::string::npos) << message;
        // Nothing past the buffer was handed out before the error.
        EXPECT_LE(delivered, fault.bufferBytes);
    }
}

TEST(RestoreMapping, AJobDeliversTheBlocksInsideTheRangeThenReleasesItsRange)
{
    // The window has to hold the range before write_file is called, because write_file releases it
    // at the end and an unknown range is an error.
    auto window = std::make_shared<SlideWindow>();
    const BlockInfoList blocks{zero(8192, 3), data(8192 + 3 * Chunk, 2)};
    window->push(get_file_range(blocks));
    const std::string buffer(2 * Chunk, 'd');
    // Only the data block has a meta, as a zero block has no stored bytes.
    const ChunkMetaList metas{meta(8192 + 3 * Chunk, 2)};
    std::vector<ReadResult> results;
    const WriteCB collect = [&](const ReadResult& r) { results.push_back(r); };

    // The range ends in the middle of the data block.
    DataReader reader(metas, buffer.data(), static_cast<uint32_t>(buffer.size()));
    // The range ends at 24583 and the data block starts at 20480, so 4103 bytes of its 8192 are
    // delivered: one chunk and 7 bytes. The zero block lies wholly inside and is passed on in
    // full.
    write_file(blocks, 0, 8192 + 4 * Chunk + 7, reader, window, collect);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].type, ReadResult::Type::Zero);
    EXPECT_EQ(results[0].offset, 8192u);
    EXPECT_EQ(results[0].len, 3 * Chunk);
    EXPECT_EQ(results[1].type, ReadResult::Type::Data);
    // The result points straight into the buffer, so the receiver has to be done with the bytes
    // before the buffer goes away.
    EXPECT_EQ(results[1].data, buffer.data());
    EXPECT_EQ(results[1].len, Chunk + 7);
    // Released: a second release fails.
    expectError<orvik::exception::Exception>([&] { window->pop(get_file_range(blocks)); }, "not found");

    DataReader again(metas, buffer.data(), static_cast<uint32_t>(buffer.size()));
    // The block starts exactly at the end of the range, so none of it is wanted and it is refused
    // rather than skipped.
    expectError<orvik::exception::Exception>(
        [&] { write_file({zero(MiB, 1)}, 0, MiB, again, window, collect); },
        "impossible, start offset[0], end offset[1048576], block offset[1048576], chunkCount[1]");
}

TEST(RestoreAnswers, LocatedBatchesMustStartAtTheOffsetAndCoverTheFileWithoutGaps)
{
    // The valid case: the first block begins before the requested offset 4096 but contains it, and
    // the batch may stop short of the range's end, at chunk 6 of 10.
    checkLocatedBatch({data(0, 2), zero(2 * Chunk, 3), data(5 * Chunk, 1)}, Chunk, 10 * Chunk);
    struct Case {
        BlockInfoList batch;
        std::string error;
    };
    // In the third case the first block starts after the offset 4096, and in the fourth it ends
    // right on it, so neither contains it. The sixth has 2^52 - 1 chunks, which is 2^64 - 4096
    // bytes; added to its offset 4096, the end wraps to 0 and must not pass as a valid one. The
    // gaps start where the block before ended, at chunk 3 (12288) and chunk 2 (8192).
    const Case cases[] = {
        {{}, "server located no block at offset [4096], range end [40960]"},
        {{data(0, 0)}, "out of order"},
        {{data(2 * Chunk, 1)}, "out of order"},
        {{data(0, 1)}, "out of order"},
        {{data(0, 2), data(Chunk, 2)}, "out of order"},
        {{data(Chunk, UINT64_MAX / 4096)}, "out of order"},
        {{data(0, 2), zero(2 * Chunk, 1), data(5 * Chunk, 1)}, "after a gap from [12288]"},
        {{data(Chunk, 1), data(3 * Chunk, 1)}, "after a gap from [8192]"},
    };
    for (const Case& c : cases) {
        expectError<orvik::exception::DataCorrupt>([&] { checkLocatedBatch(c.batch, Chunk, 10 * Chunk); }, "");
        EXPECT_NE(palisor::testing::messageOf([&] { checkLocatedBatch(c.batch, Chunk, 10 * Chunk); }).find(c.error),
                  std::string::npos);
    }
}

// Puts the metadata length in front as four bytes, highest first: 32 becomes 00 00 00 20. The
// length is a separate argument so that a test can declare one that does not match the bytes that
// follow.
std::string readAnswer(const std::string& metaBytes, const std::string& dataBytes, uint32_t declared)
{
    const std::string prefix{static_cast<char>(declared >> 24), static_cast<char>(declared >> 16),
                             static_cast<char>(declared >> 8), static_cast<char>(declared)};
    return prefix + metaBytes + dataBytes;
}

std::string metaBlock(const ChunkMeta& m)
{
    // The wrapper writes into this string's memory, so the string gets its full length first and
    // must not be resized while the wrapper is in use.
    std::string block(DedupEngine::RestoreMetaWrapper::getLength(m.chunkmap), '\0');
    DedupEngine::RestoreMetaWrapper wrapper(m.chunkmap, block.data(), block.size(), true);
    wrapper.setDataKeyID(m.dataKeyId);
    for (size_t i = 0; i < m.compressInfo.size(); ++i) {
        wrapper.setCompressInfo(i, m.compressInfo[i]);
    }
    return block;
}

TEST(RestoreAnswers, AReadAnswerIsSplitIntoMetasAndDataWithinItsLength)
{
    const std::string block = metaBlock(meta(Chunk, 1, 0, 9));
    // The declared length equals what follows, so an answer that holds metadata and no data is
    // accepted.
    const DedupAgent::BackupReader::StoredChunks none =
        DedupAgent::BackupReader::parseReadStr(readAnswer(block, "", static_cast<uint32_t>(block.size())));
    // size() counts the data bytes after the metadata, not the metas.
    EXPECT_EQ(none.size(), 0u);
    ASSERT_EQ(none.metas().size(), 1u);
    EXPECT_EQ(none.metas().front().dataKeyId, 9u);
    EXPECT_EQ(none.metas().front().chunkmap.getOffset(), Chunk);

    const DedupAgent::BackupReader::StoredChunks withData =
        DedupAgent::BackupReader::parseReadStr(readAnswer(block, "abc", static_cast<uint32_t>(block.size())));
    EXPECT_EQ(withData.bytes(), "abc");
    EXPECT_EQ(withData.metas().size(), 1u);

    // One byte of the metadata is cut off while the full length is still declared.
    const std::string shortAnswer = readAnswer(block.substr(0, block.size() - 1), "", block.size());
    expectError<orvik::exception::Exception>([&] { DedupAgent::BackupReader::parseReadStr(shortAnswer); },
                                             "should not be less then meta size [" + std::to_string(block.size()) +
                                                 "] + 4");
    // A length near 2^32 must not wrap past the check.
    expectError<orvik::exception::Exception>(
        [&] { DedupAgent::BackupReader::parseReadStr(readAnswer("", "xx", 0xFFFFFFFE)); },
        "impossible, dataSize [6] should not be less then meta size [4294967294] + 4");
    // Two bytes cannot hold the length prefix, so the length is reported as 0 and the answer is
    // refused for being under 4 bytes.
    expectError<orvik::exception::Exception>([] { DedupAgent::BackupReader::parseReadStr("ab"); },
                                             "impossible, dataSize [2] should not be less then meta size [0] + 4");
}

TEST(RestoreAnswers, EncryptedChunksNeedThePrivateKeyAndEveryKeyTheyName)
{
    // One chunk's worth, matching the stored length that meta() sets.
    const std::string stored(Chunk, 's');
    expectError<orvik::exception::Exception>(
        [&] { unpack_data({meta(0, 1, 0, 9)}, nullptr, stored.data(), static_cast<uint32_t>(stored.size())); },
        "encrypted data and no private key");
    // With key id 0 no private key is needed, and as the chunk is not compressed either, the same
    // bytes come back.
    const auto [plain, plainSize] =
        unpack_data({meta(0, 1)}, nullptr, stored.data(), static_cast<uint32_t>(stored.size()));
    EXPECT_EQ(std::string(plain.get(), plainSize), stored);

    const orvik::AuthInfo auth = agent_test::krtDestination(1);
    // Without a private key there is no decrypt info at all, and unpack_data takes that null for
    // chunks that are not encrypted.
    EXPECT_EQ(getDecryptInfo(auth, nullptr), nullptr);
    std::unique_ptr<DedupEngine::DecryptKey> none;
    expectError<orvik::exception::Exception>([&] { DecryptInfo info(auth, none); }, "Please provide private key");
    // The constructor does not reject the malformed text, so a bad private key is not noticed at
    // this point.
    auto pem = std::make_unique<DedupEngine::DecryptKey>("not a real pem");
    DecryptInfo info(auth, pem);
    EXPECT_FALSE(pem) << "the key is taken over";
    // Nothing to fetch: no call to the key service, which this test does not provide.
    info.storeDataKey({});
    // Asking for a key that was not stored fails with an error naming the id. It does not fetch
    // the key, so storeDataKey has to run first for the metas that are to be decrypted.
    expectError<orvik::exception::Exception>([&] { info.getDataKey(9); }, "failed to get data key. keyId: [9]");
}

} // namespace
