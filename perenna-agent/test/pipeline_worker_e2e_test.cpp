// Whole backups through the stream API: the real PalisorProxy launched by the client, the
// stateful loopback backup server, LZ4 and encryption; each file rebuilt from what the server
// stored, a second version deduplicated against the first, and two streams on one shared worker.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "orvik/encoding.h"
#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "support/rebuilt_file.h"
#include "support/source_images.h"
#include "support/worker_repository.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/dedup_file.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/worker/client.h"

namespace {

using agent_test::SourceImage;
using agent_test::WorkerRepository;
using DedupAgent::Backup::DedupFile;
using DedupAgent::Backup::StreamAction;
using DedupAgent::Backup::StreamPtr;

constexpr uint64_t MiB = 1024 * 1024;
constexpr uint64_t Block = SourceImage::BlockSize;
constexpr uint64_t PieceLen = 2 * MiB;
constexpr int64_t NoLimit = DedupAgent::Worker::Client::NoLimit;
// 32 bytes; never to be seen in a log.
const std::string DataKey = "pipeline-e2e-data-key-never-log!";

// The source's bytes go to the file in two halves with a hole between them.
struct Layout {
    uint64_t half;
    uint64_t gap;

    uint64_t size(const SourceImage& image) const { return image.size() + gap; }
    uint64_t fileOffset(uint64_t sourceOffset) const { return sourceOffset < half ? sourceOffset : sourceOffset + gap; }
};

DedupEngine::DataType kindAt(const SourceImage& image, uint64_t offset)
{
    if (image.holeUnits.count(offset / SourceImage::HoleUnit) != 0) {
        return DedupEngine::Hole;
    }
    const char* block = image.bytes.data() + offset;
    return std::all_of(block, block + Block, [](char c) { return c == 0; }) ? DedupEngine::Zero : DedupEngine::Data;
}

// Writes `image` as `path` through the stream: runs of one kind, data in pieces of at most one
// slot, each piece offered again while the slots are full.
void writeFile(const StreamPtr& stream, const std::string& path, const std::string& lastVersion,
               const SourceImage& image, const Layout& layout)
{
    DedupFile file(stream, DedupFile::BeginParams(orvik::Path(path), "Linux", orvik::Path(lastVersion),
                                                  DedupEngine::FileExtraFlag(), orvik::TargetInfo{"vm", "disk"}, {},
                                                  "chain-1"));
    const auto put = [&](uint64_t offset, const char* data, uint64_t len, DedupEngine::DataType type) {
        for (;;) {
            try {
                file.write(offset, data, len, type, 20, orvik::ChargeInfo::ByTransferSize);
                return;
            } catch (const orvik::exception::DedupEngine::WriteBufferFull&) {
                // Both slots still busy after 20 ms: the same piece again.
            }
        }
    };
    for (uint64_t offset = 0; offset < image.size();) {
        if (offset == layout.half) {
            put(layout.half, nullptr, layout.gap, DedupEngine::Hole);
        }
        const DedupEngine::DataType kind = kindAt(image, offset);
        const uint64_t limit = std::min(offset < layout.half ? layout.half : image.size(),
                                        kind == DedupEngine::Data ? offset + PieceLen : image.size());
        uint64_t end = offset + Block;
        while (end < limit && kindAt(image, end) == kind) {
            end += Block;
        }
        put(layout.fileOffset(offset), image.bytes.data() + offset, end - offset, kind);
        offset = end;
    }
    file.close(DedupFile::EndParams{layout.size(image), ""});
    EXPECT_TRUE(file.waitClose(NoLimit));
}

void checkpoint(const StreamPtr& stream, uint64_t writtenBytes)
{
    StreamAction::checkpoint(stream);
    const auto [done, statistic] = StreamAction::waitCheckpoint(stream, NoLimit);
    ASSERT_TRUE(done);
    ASSERT_TRUE(statistic.has_value());
    EXPECT_EQ(statistic->getStreamProgress().getTotalWrittenSize(), writtenBytes);
}

// Data and zeros count as written, holes do not.
uint64_t writtenBytesOf(const SourceImage& image)
{
    return image.size() - image.holeUnits.size() * SourceImage::HoleUnit;
}

// The file rebuilt from the server's segments and the stored buckets of `sequenceIds`.
void expectRebuilt(WorkerRepository& repo, const std::string& path, const SourceImage& image, const Layout& layout,
                   const std::vector<uint64_t>& sequenceIds)
{
    const auto stored = repo.service.file(path);
    ASSERT_TRUE(stored.has_value());
    const palisor::testing::TempDir pool;
    agent_test::copyBucketsFromDataChannel(*stored, repo.server.dataChannel(), sequenceIds, pool.path());
    const std::string rebuilt = agent_test::rebuildFile(*stored, pool.path(), DataKey);
    ASSERT_EQ(rebuilt.size(), layout.size(image));
    std::string expected = image.bytes;
    expected.insert(layout.half, layout.gap, '\0');
    const auto [at, _] = std::mismatch(rebuilt.begin(), rebuilt.end(), expected.begin());
    EXPECT_TRUE(at == rebuilt.end()) << path << " differs first at byte " << (at - rebuilt.begin());
}

std::set<uint64_t> chunkAddresses(const palisor::testing::StatefulBackupService::StoredFile& file)
{
    std::set<uint64_t> addresses;
    for (const DedupEngine::SegmentInfo& segment : file.segments) {
        if (!segment.hasAddress()) {
            continue;
        }
        DedupEngine::ChunkAddress address = segment.getAddress();
        for (uint64_t i = 0; i < segment.getNum(); ++i, address.advance(1, true)) {
            addresses.insert(address.exportData());
        }
    }
    return addresses;
}

// What the client logged and every log file the worker and the stream wrote.
std::string allLogs(const palisor::testing::CapturedLog<Logger>& clientLog, const std::string& logDir)
{
    std::string text = clientLog.text();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(logDir)) {
        if (entry.is_regular_file()) {
            text += palisor::testing::readFile(entry.path());
        }
    }
    return text;
}

void expectNoDataKeyIn(const std::string& logs)
{
    EXPECT_FALSE(logs.empty());
    for (const orvik::Base64Mode mode : {orvik::Base64Mode::STANDARD, orvik::Base64Mode::URLSAFE}) {
        // The text without its padding, as a log line might cut it.
        std::string encoded = orvik::toBase64(DataKey, mode);
        encoded.erase(encoded.find_last_not_of('=') + 1);
        EXPECT_EQ(logs.find(encoded), std::string::npos);
    }
    EXPECT_EQ(logs.find(DataKey), std::string::npos);
}

DedupAgent::CryptoKeyStorePtr keyStore()
{
    auto store = std::make_shared<DedupAgent::CryptoKeyStore>();
    store->setPlainKey(DataKey);
    return store;
}

TEST(PipelineWorkerE2E, BackupAndIncrementalThroughPalisorProxyRebuildByteExact)
{
    agent_test::inWorkerRepository(true, [](WorkerRepository& repo) {
        const palisor::testing::CapturedLog<Logger> clientLog("DEFAULT");
        ASSERT_EQ(
            DedupEngine::RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(orvik::Path(repo.root)).getCompressAlgorithm(),
            DedupEngine::CompressAlgorithm::LZ4);
        const Layout layout{32 * MiB, 1024 * MiB};
        const SourceImage first = agent_test::mixedImage(64 * MiB, 47);
        const DedupAgent::StreamOperationMode mode{true, DedupAgent::BackupFileMode::Normal};
        const auto keys = keyStore();

        const uint64_t firstSequence = repo.service.lastCommitId();
        StreamPtr stream =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), keys, mode);
        const pid_t worker = StreamAction::getProcessId(stream);
        writeFile(stream, "vm/disk.img", "", first, layout);
        checkpoint(stream, writtenBytesOf(first));
        stream.reset();
        // The single-stream worker ends with its stream and clears its status.
        EXPECT_TRUE(agent_test::workerEnded(worker));
        EXPECT_EQ(DedupAgent::Worker::WorkerLock::getStatus(orvik::Path(repo.root)).first.pid, -1);
        expectRebuilt(repo, "vm/disk.img", first, layout, {firstSequence});

        // 5% of the blocks change, in runs of eight.
        SourceImage second = first;
        constexpr uint64_t RunBlocks = 8;
        const uint64_t blocks = first.size() / Block;
        const uint64_t runs = (blocks / 20 + RunBlocks - 1) / RunBlocks;
        for (uint64_t run = 0; run < runs; ++run) {
            // Blocks 32 to 39 of a 512 KiB group hold data in the first version.
            const uint64_t start = run * (blocks / runs) / 128 * 128 + 32;
            for (uint64_t block = start; block < start + RunBlocks; ++block) {
                agent_test::fillRandomBlock(second.bytes.data() + block * Block, 5000000 + block);
            }
        }
        const uint64_t changed = runs * RunBlocks;
        ASSERT_GE(changed * 20, blocks);

        const uint64_t secondSequence = repo.service.lastCommitId();
        stream = DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), keys, mode);
        writeFile(stream, "vm/disk-2.img", "vm/disk.img", second, layout);
        checkpoint(stream, writtenBytesOf(second));
        stream.reset();
        expectRebuilt(repo, "vm/disk-2.img", second, layout, {firstSequence, secondSequence});

        const std::set<uint64_t> before = chunkAddresses(*repo.service.file("vm/disk.img"));
        uint64_t newChunks = 0;
        for (const uint64_t address : chunkAddresses(*repo.service.file("vm/disk-2.img"))) {
            newChunks += before.count(address) == 0 ? 1 : 0;
        }
        // Every changed block is new data; nothing else is stored again.
        EXPECT_GE(newChunks, changed);
        EXPECT_LE(newChunks, changed + runs);
        expectNoDataKeyIn(allLogs(clientLog, repo.logDir));
    });
}

TEST(PipelineWorkerE2E, TwoStreamsShareOneMultiStreamWorker)
{
    agent_test::inWorkerRepository(true, [](WorkerRepository& repo) {
        const Layout layout{4 * MiB, 64 * MiB};
        const SourceImage a = agent_test::mixedImage(8 * MiB, 1);
        const SourceImage b = agent_test::mixedImage(8 * MiB, 2);
        const DedupAgent::StreamOperationMode mode{false, DedupAgent::BackupFileMode::Normal};
        const auto keys = keyStore();
        const uint64_t sequence = repo.service.lastCommitId();

        StreamPtr first =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), keys, mode);
        StreamPtr second =
            DedupAgent::Backup::createAndInitStream(orvik::Path(repo.root), repo.destination(), keys, mode);
        const pid_t worker = StreamAction::getProcessId(first);
        EXPECT_EQ(StreamAction::getProcessId(second), worker);
        EXPECT_NE(StreamAction::getStreamId(second), StreamAction::getStreamId(first));

        writeFile(first, "vm/a.img", "", a, layout);
        writeFile(second, "vm/b.img", "", b, layout);
        checkpoint(first, writtenBytesOf(a));
        checkpoint(second, writtenBytesOf(b));
        first.reset();
        second.reset();
        // The shared worker stops by itself once no stream is left.
        EXPECT_TRUE(agent_test::workerEnded(worker));
        expectRebuilt(repo, "vm/a.img", a, layout, {sequence, sequence + 1, sequence + 2});
        expectRebuilt(repo, "vm/b.img", b, layout, {sequence, sequence + 1, sequence + 2});
    });
}

} // namespace
