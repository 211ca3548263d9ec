// Deduplication stage throughput with the agent as dedup source: files of 8192 chunks in jobs of
// 2048, every chunk stored already (found through the sample and cache indexes) or none. The
// machine's SHA-256 rate of 4 KiB blocks, which every chunk has paid before this stage, is the limit.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/deduping.h"
#include "module/engine_state.h"
#include "module/stream_state.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/server_destination.h"
#include "palisor/testing/stateful_backup_service.h"
#include "task.pb.h"
#include "zelmdedup-engine/repository/bucket_index.h"
#include "zelmdedup-engine/repository/bucket_meta.h"
#include "zelmdedup-engine/repository/commit_bucket_id_file.h"
#include "zelmdedup-engine/repository/extent_ref.h"
#include "zelmdedup-engine/repository/file_moved.h"
#include "zelmdedup-engine/repository/pool_control.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/repository/sample_index.h"

namespace {

using namespace DedupAgent;
using namespace DedupEngine;
namespace fs = std::filesystem;

// The stored chunks belong to another stream than the one backing up.
constexpr uint8_t StoredStream = 2;
constexpr uint64_t BucketNum = 8;
// Must stay a multiple of FileChunks: the benchmark wraps its start position at this count, and
// fileJobs reads FileChunks fingerprints from there without a bounds check.
constexpr size_t ChunkNum = BucketNum * BUCKET_MAX_CHUNK_NUM;
constexpr size_t JobChunks = 2048;
// One file is 8192 / 2048 = 4 jobs.
constexpr size_t FileChunks = 8192;

// Works on a copy, because join changes the path it is called on.
orvik::Path under(const orvik::Path& dir, const char* name)
{
    orvik::Path path(dir);
    return path.join(name);
}

// Full buckets of random fingerprints committed into an agent repository's pool, sampled at the
// index's rate and referenced once each.
void storeBuckets(const orvik::Path& data, const orvik::Path& dataWrite, const std::vector<char>& prints)
{
    // New files are written below dataWrite and then renamed into the data directory; both lie
    // under the same root, so a rename is enough.
    const orvik::Path pool = under(data, "Pool");
    const orvik::Path poolWrite = under(dataWrite, "Pool");
    fs::create_directories(pool.str());
    fs::create_directories(poolWrite.str());
    CommitIDArray ids{};
    const PoolControl writing(pool, poolWrite, pool, poolWrite, 1, ids);
    SampleIndex index(data, SampleIndex::AGENT_MAX_HASH_NUM);
    SampleIndexWrite sampler(index);
    BucketMetaAppend meta(StoredStream, {});
    // Read once, so that choosing the candidates and adding them to the index use the same rate.
    const uint32_t rate = index.refData().getSampleRate();
    for (uint64_t b = 0; b < BucketNum; ++b) {
        BucketIndexWrite bucket(1, StoredStream, b, 1, 0x01, false);
        SampleCandidateList candidates;
        for (uint32_t i = 0; i < BUCKET_MAX_CHUNK_NUM; ++i) {
            const char* print = prints.data() + (b * BUCKET_MAX_CHUNK_NUM + i) * CHUNK_HASH_LENGTH;
            // The position counts across all buckets, not within one, so the sampling pattern
            // carries on from bucket to bucket.
            const bool sampled = SampleIndexWrite::IsSampleCandidate(rate, b * BUCKET_MAX_CHUNK_NUM + i);
            const ChunkAddress addr = bucket.write(print, sampled);
            if (sampled) {
                SampleKey key;
                // The sample key is the leading part of the fingerprint, as many bytes as the key
                // holds.
                std::memcpy(key._stKey, print, sizeof(key._stKey));
                candidates.emplace_back(key, addr);
            }
        }
        // Each bucket is flushed into the shared meta, which is itself flushed once after the
        // loop; its lists then name the files to move.
        bucket.flush(writing, meta);
        sampler.addSample(rate, candidates);
    }
    const auto& [infMod, infNew, fgpMod, fgpNew] = meta.flush();
    for (const GroupID& gid : infNew) {
        fs::rename(getBucketInfoPath(poolWrite, gid).str(), prepareBucketInfoPath(pool, gid).str());
    }
    // Fingerprint segments are moved whether they were listed as modified or as new.
    for (const auto* segments : {&fgpMod, &fgpNew}) {
        for (const GroupSegID& gs : *segments) {
            fs::rename(getFingerprintPath(poolWrite, gs).str(), prepareFingerprintPath(pool, gs).str());
        }
    }
    ExtentRefWrite refs(pool, poolWrite, false);
    refs.begin(StoredStream);
    // One map per bucket, starting at chunk 0 and spanning the full bucket, references every
    // stored chunk once.
    for (uint64_t b = 0; b < BucketNum; ++b) {
        refs.setChunkMap(StoredStream,
                         ChunkMapRead(0, ChunkAddress(StoredStream, b, 0), BUCKET_MAX_CHUNK_NUM, 0, false));
    }
    refs.end(StoredStream);
    FileMovedList moves;
    // The flush yields the list of files to move; the loop below then puts them in place.
    refs.flush(true).getFileMoved(pool, poolWrite, moves);
    for (const FileMoved& move : moves) {
        moveFile(move, false);
    }
    index.refData().flush({}, dataWrite);
    fs::rename(getSamplePath(dataWrite).str(), getSamplePath(data).str());
    // Buckets 0 to 7 were written, so the recorded value is 8. It is saved last, once the files it
    // accounts for are in place.
    ids[StoredStream] = BucketNum;
    CommitBucketIdFile(data).save(ids);
}

// An agent-source stream on the loopback backup server over a repository holding `stored`.
struct AgentStream {
    AgentStream() : rootDir(makeRoot()), stored(palisor::testing::randomWords(ChunkNum * CHUNK_HASH_LENGTH, 1))
    {
        RepositoryAgent repo{orvik::Path(rootDir)};
        // The repository has to exist before storeBuckets fills its data path.
        repo.create(StorageAlgorithm::CreateDefaultWithEncryptFlag(false), orvik::AgentRepoType::FS,
                    orvik::AuthInfo::VyreBackup, DedupSource::Agent);
        orvik::Path dataWrite(rootDir);
        dataWrite.join("@bench_write");
        storeBuckets(repo.getDataPath(), dataWrite, stored);

        DedupEngine::Grpc::Backup::Task::ConnectServer::Response connected;
        connected.set_session_id(2000);
        connected.set_swift_thread_num(2);
        connected.mutable_target_info()->set_target_type("host");
        connected.mutable_target_info()->set_target_id("h-1");
        // The answer to ConnectServer is scripted before StreamState is given the server's port.
        server.script("/DedupEngine.Grpc.BackupService.V1.BackupTask/ConnectServer",
                      {palisor::testing::Outcome::reply(connected)});
        // Created only after the buckets are stored, so the engine starts on a repository that
        // already holds them.
        es = std::make_unique<EngineState>(orvik::Path(rootDir), StreamOperationMode{true, BackupFileMode::Normal},
                                           orvik::AuthInfo::Krt, [](bool) {});
        stream = std::make_unique<StreamState>(*es,
                                               palisor::testing::serverDestination(orvik::AuthInfo::Krt, "127.0.0.1",
                                                                                   server.port(), "account", "token",
                                                                                   "secret"),
                                               nullptr);
    }
    // The stream was built on *es, so it goes first. The engine then releases what it holds while
    // its directory still exists, and only after that is the tree removed.
    ~AgentStream()
    {
        stream.reset();
        es->releaseBeforeExit();
        fs::remove_all(rootDir);
    }

    static std::string makeRoot()
    {
        // mkdtemp overwrites the six X characters in place, which is why the string is writable;
        // afterwards it holds the real directory name.
        std::string dir = (fs::temp_directory_path() / "dedup-stage-bench.XXXXXX").string();
        if (::mkdtemp(dir.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        return dir;
    }

    // Declaration order matters: rootDir is set before the constructor body uses it, and the
    // server exists before the service that is built on it.
    const std::string rootDir;
    const std::vector<char> stored;
    palisor::testing::LoopbackBackupServer server;
    palisor::testing::StatefulBackupService service{server};
    std::unique_ptr<EngineState> es;
    std::unique_ptr<StreamState> stream;
};

// Both cases share this one stream. It is set up on the first call, ahead of the timed loop, and
// torn down at program exit.
AgentStream& agentStream()
{
    static AgentStream stream;
    return stream;
}

// The jobs of one file whose chunks carry the given fingerprints, taken from `first` on.
std::vector<std::unique_ptr<FileJob>> fileJobs(const OpenedFilePtr& file, const std::vector<char>& prints, size_t first)
{
    std::vector<std::unique_ptr<FileJob>> jobs;
    // Starts at 0, 2048, 4096 and 6144, giving four jobs in offset order.
    for (size_t from = 0; from < FileChunks; from += JobChunks) {
        FileJob::ChunkList chunks;
        for (size_t i = from; i < from + JobChunks; ++i) {
            // The chunks carry no data, only an offset and a ready fingerprint, since hashing
            // happens before this stage.
            Chunk empty;
            // The offset counts from the start of the file, while the fingerprint is taken from
            // first + i, so each file begins at offset 0 wherever its fingerprints come from.
            chunks.emplace_back(i * FIXED_CHUNK_LENGTH, empty)
                .setFingerprintData(reinterpret_cast<const uint8_t*>(prints.data() + (first + i) * CHUNK_HASH_LENGTH));
        }
        // True for the job starting at 6144, since 6144 + 2048 = 8192. That job carries the file's
        // total size; the earlier ones carry -1.
        const bool last = from + JobChunks == FileChunks;
        jobs.push_back(std::make_unique<FileJob>(
            file, last ? static_cast<int64_t>(FileChunks * FIXED_CHUNK_LENGTH) : -1, std::move(chunks)));
    }
    return jobs;
}

// arg 0: every chunk stored already; 1: none stored.
void BM_DedupStage_AgentSource(benchmark::State& state)
{
    AgentStream& agent = agentStream();
    const bool allDuplicate = state.range(0) == 0;
    // Seed 2 against the store's seed 1 gives fingerprints the store does not hold. The length is
    // the same, so one start position works for both sets.
    const std::vector<char> fresh = palisor::testing::randomWords(ChunkNum * CHUNK_HASH_LENGTH, 2);
    const std::vector<char>& prints = allDuplicate ? agent.stored : fresh;
    const auto file = std::make_shared<OpenedFile>(orvik::Path("bench.img"), orvik::Path(), 1, FileExtraFlag(),
                                                   OpenedFile::Defragments{}, false);
    DedupingModule stage(*agent.stream);
    Module::Report report;
    uint64_t dups = 0;
    // Counts the duplicates in what the stage pushes out. The cast relies on the pushed jobs being
    // FileJobs, the type that was fed in. This walk runs inside the timed section.
    const Module::funcPushJob count = [&dups](std::unique_ptr<Job>& job, int) {
        auto& fileJob = static_cast<FileJob&>(*job);
        for (auto it = fileJob.begin(); it != fileJob.end(); ++it) {
            dups += it->getChunkType() == ChunkType::Dup ? 1 : 0;
        }
    };
    size_t first = 0;
    for (auto _ : state) {
        // Building the jobs copies 8192 fingerprints and is kept off the clock.
        state.PauseTiming();
        auto jobs = fileJobs(file, prints, first);
        // Moves on by one file per iteration, so successive files look up different fingerprints
        // until the set is used up and the position returns to 0.
        first = (first + FileChunks) % ChunkNum;
        state.ResumeTiming();
        for (auto& job : jobs) {
            stage.run(std::move(job), count, report);
        }
    }
    const uint64_t chunks = state.iterations() * FileChunks;
    state.SetItemsProcessed(static_cast<int64_t>(chunks));
    // Shows whether the case measured what it was meant to: 1 means every chunk was found as a
    // duplicate, 0 means none was.
    state.counters["dup_share"] = static_cast<double>(dups) / static_cast<double>(chunks);
}
BENCHMARK(BM_DedupStage_AgentSource)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Limit_Sha256_4KiB_Chunks(benchmark::State& state)
{
    std::string block(4096, 'x');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    for (auto _ : state) {
        SHA256(reinterpret_cast<const unsigned char*>(block.data()), block.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    // One item is one 4 KiB block, so this rate compares directly with the stage's chunks per
    // second.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Limit_Sha256_4KiB_Chunks);

} // namespace
