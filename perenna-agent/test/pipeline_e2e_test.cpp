// Whole backups through the stream's real stage list against the stateful loopback backup server,
// checked by rebuilding each file from what the server recorded and what was stored.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <set>

#include "orvik/encoding.h"
#include "orvik/env_settings.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/environment.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/loopback_data_channel.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "repo.pb.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "support/backup_fixture.h"
#include "support/pipeline.h"
#include "support/rebuilt_file.h"
#include "support/source_images.h"
#include "zelmdedup-agent/grpc/backup_api.h"

namespace {

using namespace DedupAgent;
using agent_test::SourceImage;
using DedupEngine::ChunkAddress;
using DedupEngine::ChunkType;
using palisor::testing::StatefulBackupService;

using agent_test::DataKey;
using agent_test::MiB;

// The tests start the server and make the repository before they connect a stream, and read the
// stored segments back once the backup is through. A stream is an object with a scope: where a
// test makes two versions, the first stream is gone before the second one connects.
class PipelineE2ETest : public agent_test::BackupFixture {};

// Addresses of the chunks the file stored as new data.
std::vector<ChunkAddress> storedAddresses(const StatefulBackupService::StoredFile& file)
{
    std::vector<ChunkAddress> addresses;
    // A segment gives only the address of its first chunk, so the rest are found by advancing one
    // chunk at a time: a segment of three chunks yields its own address and the two that follow
    // it.
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        // ShortDup and ShortZero chunks occupy newly stored space just as New ones do, so their
        // addresses count too. The other types store nothing of their own.
        if (segment.getType() == ChunkType::New || segment.getType() == ChunkType::ShortDup ||
            segment.getType() == ChunkType::ShortZero) {
            ChunkAddress address = segment.getAddress();
            for (uint64_t i = 0; i < segment.getNum(); ++i, address.advance(1, true)) {
                addresses.push_back(address);
            }
        }
    }
    return addresses;
}

// Without printing megabytes: where the rebuilt file first differs from its source.
void expectSameBytes(const std::string& rebuilt, const std::string& source)
{
    // The sizes have to agree first, because mismatch reads as many bytes from the source as the
    // rebuilt file has. A failure here leaves this helper but not the calling test.
    ASSERT_EQ(rebuilt.size(), source.size());
    const auto [at, _] = std::mismatch(rebuilt.begin(), rebuilt.end(), source.begin());
    EXPECT_TRUE(at == rebuilt.end()) << "the rebuilt file differs from its source first at byte "
                                     << (at - rebuilt.begin());
}

// The segments must tile the file from 0 to its size without gap or overlap.
void expectSegmentsTile(const StatefulBackupService::StoredFile& file)
{
    uint64_t next = 0;
    // The segments are taken in the order in which they were recorded, so one that is out of order
    // fails as well, even if together they would cover the file.
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        ASSERT_EQ(segment.getOffset(), next)
            << "gap or overlap in the file's segments before a segment of type " << static_cast<int>(segment.getType())
            << " and " << segment.getNum() << " chunks";
        next = segment.getEndOffset();
    }
    // A file without a recorded end size is compared with -1, which no end offset reaches, so a
    // file that was never closed fails here.
    EXPECT_EQ(static_cast<int64_t>(next), file.eofSize.value_or(-1));
}

TEST_F(PipelineE2ETest, EncryptedBackupRebuildsByteExactAndTheNextVersionStoresOnlyWhatChanged)
{
    // Capturing starts before the server and the repository exist, so the search for secrets at
    // the end covers their setup as well as both backups.
    palisor::testing::CapturedLog<Logger> log;
    startServer();
    makeRepository(true);
    const SourceImage first = agent_test::mixedImage(64 * MiB);
    {
        Stream stream = connect();
        backup(*stream.state, "vm/disk.img", first);
    }
    const auto v1 = stored("vm/disk.img");
    expectSegmentsTile(v1);
    expectSameBytes(rebuiltFromDataChannel("vm/disk.img"), first.bytes);
    const uint64_t newInFirst = agent_test::chunksOfType(v1, {ChunkType::New});
    // These counts make sure that the image really leads to holes, zero chunks and duplicates;
    // without them the byte comparison could pass with those paths unused.
    EXPECT_GT(agent_test::chunksOfType(v1, {ChunkType::Hole}), 0u);
    EXPECT_GT(agent_test::chunksOfType(v1, {ChunkType::Zero}), 0u);
    EXPECT_GT(agent_test::chunksOfType(v1, {ChunkType::Dup, ChunkType::ShortDup}), 0u)
        << "the repeated blocks are found as duplicates";

    // The next version: one new block ahead of the first 8 MiB (they move by a block), 64 changed
    // blocks further on, the rest where it was.
    SourceImage second = first;
    std::string inserted(SourceImage::BlockSize, '\0');
    agent_test::fillRandomBlock(inserted.data(), 77777777);
    // The insert shifts everything by one block, and the erase takes out the block that originally
    // began at 8 MiB. The size therefore stays the same: the first 8 MiB lie one block later, and
    // from 8 MiB plus one block on the data is back at its old offset.
    second.bytes.insert(0, inserted);
    second.bytes.erase(8 * MiB + SourceImage::BlockSize, SourceImage::BlockSize);
    for (uint64_t block = 0; block < 64; ++block) {
        // One block in every 64 is changed, starting at 40 MiB. Blocks inside a hole are skipped,
        // so 64 is the upper limit of the changes and not their exact number.
        const uint64_t offset = 40 * MiB + block * 64 * SourceImage::BlockSize;
        if (second.holeUnits.count(offset / SourceImage::HoleUnit) == 0) {
            // Each block gets its own seed, so that the changed blocks do not turn out to be
            // duplicates of each other.
            agent_test::fillRandomBlock(second.bytes.data() + offset, 88888888 + block);
        }
    }
    second.holeUnits.clear(); // holes moved with the insert; the bytes stay zero there
    {
        Stream stream = connect();
        // The last argument names the previous version, in which unchanged blocks are looked up.
        backup(*stream.state, "vm/disk.img.v2", second, "vm/disk.img");
    }
    const auto v2 = stored("vm/disk.img.v2");
    expectSegmentsTile(v2);
    expectSameBytes(rebuiltFromDataChannel("vm/disk.img.v2"), second.bytes);
    const uint64_t newInSecond = agent_test::chunksOfType(v2, {ChunkType::New});
    // One inserted block and at most 64 changed ones may be new. The shifted 8 MiB must add
    // nothing, which holds only if blocks are also found at an offset other than their old one.
    EXPECT_LE(newInSecond, 1u + 64u) << "of " << newInFirst << " new chunks in the first version";
    EXPECT_FALSE(_server->callsOf(agent_test::streamMethod("ReferenceBlock")).empty())
        << "the unchanged blocks were found in the previous version";

    // The addresses of both versions are put together, because an address must not be used again
    // by a later backup either. Duplicates vanish in the set, so equal sizes prove that the
    // addresses are distinct.
    std::vector<ChunkAddress> addresses = storedAddresses(v1);
    const std::vector<ChunkAddress> more = storedAddresses(v2);
    addresses.insert(addresses.end(), more.begin(), more.end());
    EXPECT_EQ(std::set<ChunkAddress>(addresses.begin(), addresses.end()).size(), addresses.size())
        << "an address was given to two chunks, so one key stream encrypted two texts";

    const std::string logged = log.text();
    // The data key is searched for both as raw bytes and as Base64 text, since a log line could
    // carry it in either form.
    for (const std::string& secret : {DataKey, orvik::toBase64(DataKey, orvik::Base64Mode::STANDARD),
                                      std::string(agent_test::StreamToken), std::string(agent_test::AgentCredential)}) {
        EXPECT_EQ(logged.find(secret), std::string::npos) << "a secret reached the log";
    }
}

// The stand-in's benchmark mode drops only what its data channel receives: two versions of a file
// get the same answers, so the same segments, from its indexed lookups as in its stateful mode.
TEST_F(PipelineE2ETest, BenchmarkModeAnswersAsTheStatefulMode)
{
    const SourceImage first = agent_test::mixedImage(16 * MiB, 5);
    SourceImage second = first;
    for (uint64_t block = 0; block < 32; ++block) {
        const uint64_t offset = 2 * MiB + block * 97 * SourceImage::BlockSize;
        // Blocks in holes stay as they are, so that the second version has at most 32 changed
        // blocks, which is the limit checked at the end.
        if (second.holeUnits.count(offset / SourceImage::HoleUnit) == 0) {
            agent_test::fillRandomBlock(second.bytes.data() + offset, 5555555 + block);
        }
    }
    // Writes each segment as its type, offset and chunk count, with the bucket and the place in it
    // where there is an address. Three chunks at offset 8192, stored in bucket 2 from place 7, end
    // in "8192+3 @2:7" after the type. Text makes a difference between the two modes readable in
    // the failure message.
    const auto described = [](const StatefulBackupService::StoredFile& file) {
        std::vector<std::string> segments;
        for (const DedupEngine::SegmentInfo& segment : file.segments) {
            std::string text = std::to_string(static_cast<int>(segment.getType())) + " " +
                               std::to_string(segment.getOffset()) + "+" + std::to_string(segment.getNum());
            if (segment.hasAddress()) {
                // The stream id differs between the two servers; the bucket and the place in it must not.
                text += " @" + std::to_string(segment.getAddress().getBucketID()) + ":" +
                        std::to_string(segment.getAddress().getChunkIdx());
            }
            segments.push_back(text);
        }
        return segments;
    };
    // One repository serves both rounds, which is why the ids that the first server gave out still
    // matter in the second.
    makeRepository(true);
    std::map<bool, std::vector<std::vector<std::string>>> versions;
    for (const bool benchmark : {false, true}) {
        SCOPED_TRACE(benchmark ? "benchmark mode" : "stateful mode");
        // The engine keeps the first server's stream ids registered: the second one counts on from there.
        StatefulBackupService::Settings settings;
        settings.firstStreamId = benchmark ? 10 : 1;
        startServer(settings);
        // The mode is switched before the first stream connects, so both versions are backed up
        // entirely in it.
        if (benchmark) {
            _server->enterBenchmarkMode();
        }
        {
            Stream stream = connect();
            backup(*stream.state, "vm/disk.img", first);
        }
        {
            Stream stream = connect();
            backup(*stream.state, "vm/disk.img.v2", second, "vm/disk.img");
        }
        // Benchmark mode keeps no data to rebuild the file from, so the check rests on the
        // segments alone.
        expectSegmentsTile(stored("vm/disk.img.v2"));
        versions[benchmark] = {described(stored("vm/disk.img")), described(stored("vm/disk.img.v2"))};
    }
    EXPECT_EQ(versions[true], versions[false]);
    // The last round was the benchmark one, so this and the following checks look at that server.
    EXPECT_LE(agent_test::chunksOfType(stored("vm/disk.img.v2"), {ChunkType::New}), 32u)
        << "the second version found its unchanged blocks in the first";
    EXPECT_TRUE(_server->dataChannel().requests().empty());
    // Bytes were counted as discarded, so the empty list of requests means that data arrived and
    // was dropped, not that none was sent.
    EXPECT_GT(_server->dataChannel().discardedBytes(), 0u);
}

TEST_F(PipelineE2ETest, CopiedChunksAreRecordedAndASecondCopyStoresNothingNew)
{
    startServer();
    makeRepository(false, BackupFileMode::Copy);
    const SourceImage image = agent_test::mixedImage(8 * MiB, 3);
    // The source repository's chunks: each data block at its own address of source stream 5.
    const auto copyJobs = [&](const OpenedFilePtr& file) {
        std::vector<std::unique_ptr<Job>> jobs;
        constexpr uint64_t JobBlocks = 1024;
        for (uint64_t start = 0; start < image.size(); start += JobBlocks * SourceImage::BlockSize) {
            FileJob::ChunkList chunks;
            const uint64_t end = std::min<uint64_t>(start + JobBlocks * SourceImage::BlockSize, image.size());
            for (uint64_t offset = start; offset < end; offset += SourceImage::BlockSize) {
                const uint64_t block = offset / SourceImage::BlockSize;
                DedupEngine::ChunkInfo chunk(offset, image.bytes.data() + offset, SourceImage::BlockSize);
                chunk.computeFingerprintInplace();
                // A block of zeros is handed over as a Zero chunk with nothing but its offset, so
                // it has no source address and gets no entry in the translation table.
                if (chunk.isZeroHash()) {
                    chunks.push_back(DedupEngine::ChunkInfo(offset, ChunkType::Zero));
                    continue;
                }
                // Source buckets hold 8192 blocks each and are numbered from 900: block 0 is place
                // 0 of bucket 900, block 8191 is its place 8191, and block 8192 would be place 0
                // of bucket 901. The remainder stays below 8192, so it fits the 16-bit index.
                chunk.copySrcChunkAddr = ChunkAddress(5, 900 + block / 8192, static_cast<uint16_t>(block % 8192));
                chunks.push_back(std::move(chunk));
            }
            // Only the job that reaches the end of the image carries the file's size; the ones
            // before it carry -1.
            auto job = std::make_unique<FileJob>(file, end == image.size() ? static_cast<int64_t>(image.size()) : -1,
                                                 std::move(chunks));
            jobs.push_back(std::move(job));
        }
        return jobs;
    };
    // Both copies in one stream of the copy's session.
    Stream stream = connect();
    const auto copy = [&](const std::string& path) {
        const OpenedFilePtr file = open(*stream.state, path);
        auto jobs = copyJobs(file);
        // Each job is moved out when its number is asked for, so a number can be served only once.
        const auto errors = agent_test::runStream(_owner, _pools, *stream.state, jobs.size(),
                                                  [&jobs](uint64_t n) { return std::move(jobs.at(n)); });
        // A failure leaves only this lambda, and the file is then not closed; the checks after the
        // call still run.
        ASSERT_TRUE(errors.empty()) << errors.front();
        Grpc::BackupApi(stream.state->auth(), stream.state->getRetryPolicy())
            .close(*file->fileID, static_cast<int64_t>(image.size()));
    };

    copy("copy/one.img");
    const auto one = stored("copy/one.img");
    expectSameBytes(rebuiltFromDataChannel("copy/one.img"), image.bytes);
    // Every new chunk's source address now leads to where it was stored.
    uint64_t checked = 0;
    for (const DedupEngine::SegmentInfo& segment : one.segments) {
        // Only New segments are followed here, because their address is where this copy stored the
        // chunk.
        if (segment.getType() != ChunkType::New) {
            continue;
        }
        for (uint64_t i = 0; i < segment.getNum(); ++i) {
            // The block number is worked out from the segment's offset, and the source address
            // below uses the same formula as copyJobs. The two have to be changed together, or the
            // lookup asks for addresses that were never recorded.
            const uint64_t block = segment.getOffset() / SourceImage::BlockSize + i;
            std::optional<ChunkAddress> found;
            _es->processCattWithoutLock([&](Copy::ChunkAddressTranslationTable& table) {
                found = table.queryMapping(ChunkAddress(5, 900 + block / 8192, static_cast<uint16_t>(block % 8192)));
            });
            // The segment records its first address only, so the address of chunk i is reached by
            // advancing a copy of it by i.
            ChunkAddress expected = segment.getAddress();
            expected.advance(i, true);
            ASSERT_TRUE(found.has_value()) << "no mapping for block " << block;
            EXPECT_EQ(*found, expected);
            ++checked;
        }
    }
    // Without a New segment the loop above would check nothing and still pass.
    EXPECT_GT(checked, 0u);

    // The count is taken between the two copies, because both use the same stream and the same
    // server.
    const size_t uploadsBefore = _server->dataChannel().streams().size();
    copy("copy/two.img");
    const auto two = stored("copy/two.img");
    EXPECT_EQ(agent_test::chunksOfType(two, {ChunkType::New, ChunkType::ShortDup, ChunkType::ShortZero}), 0u)
        << "the second copy found every chunk through the translation table";
    EXPECT_EQ(_server->dataChannel().streams().size(), uploadsBefore) << "no bucket was uploaded";
    EXPECT_FALSE(_server->callsOf(agent_test::streamMethod("QueryBucketExtentSet")).empty());
    expectSameBytes(rebuiltFromDataChannel("copy/two.img"), image.bytes);
}

TEST_F(PipelineE2ETest, LocalDestinationWritesBucketsUnderTheAccountsDataVolume)
{
    // The data volume has a fixed path, so a private mount at /pv keeps the test's folders away
    // from the machine's own.
    palisor::testing::runInPrivateMounts({"/pv"}, [&] {
        startServer();
        // The backup server of this machine is found on the default port; the account's server
        // repository exists there already.
        const palisor::testing::ScopedEnv grpcPort(orvik::DefaultGrpcPortEnvKey, std::to_string(_server->port()));
        // The folder has to exist before the stream connects. The account id in its path is the
        // one that the scripted answer below gives out; if they differed, the worker would look
        // for a different volume.
        std::filesystem::create_directories("/pv/acct-7/@data/@data_write/Pool");
        DedupEngine::Grpc::Backup::Repo::GetActiveAccount::Response account;
        account.set_account_id("acct-7");
        // Scripted before the stream connects, so that the answer is ready when the local
        // destination asks for the active account.
        _server->script("/DedupEngine.Grpc.BackupService.V1.BackupRepo/GetActiveAccount",
                        {palisor::testing::Outcome::reply(account)});
        makeRepository(true, BackupFileMode::Normal, orvik::AuthInfo::Local);
        const orvik::AuthInfo destination = agent_test::destinationOf(orvik::AuthInfo::Local, _server->port());
        const SourceImage image = agent_test::mixedImage(8 * MiB, 4);
        {
            Stream stream = connect(destination);
            backup(*stream.state, "local/disk.img", image);
        }
        const std::string pool = "/pv/acct-7/@data/@data_write/Pool";
        EXPECT_TRUE(std::filesystem::is_directory(pool));
        // Together with the rebuild from the pool folder below, this shows that the buckets were
        // written straight to disk and did not also travel over the data channel.
        EXPECT_TRUE(_server->dataChannel().requests().empty()) << "a local destination sends no data";
        expectSameBytes(agent_test::rebuildFile(stored("local/disk.img"), pool, DataKey), image.bytes);
    });
}

} // namespace
