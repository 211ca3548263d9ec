// The session's cut of written records into ordered file jobs, on the session's own write-path
// state with a stream on the stateful loopback server and a chain whose one stage keeps the jobs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <boost/asio/io_context.hpp>
#include <mutex>

#include "module/chunking.h"
#include "orvik/random.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "palisor/testing/eventually.h"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/loopback_backup_server.h"
#include "palisor/testing/random_bytes.h"
#include "palisor/testing/stateful_backup_service.h"
#include "palisor/testing/temp_dir.h"
#include "support/agent_destination.h"
#include "support/agent_repository.h"
#include "support/chunk_info_blocks.h"
#include "support/stage_jobs.h"
#include "worker/worker_session_impl.h"
#include "zelmdedup-engine/repository/fingerprint_utility.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupAgent;
using namespace DedupAgent::Worker;
using DedupEngine::DataType;
using palisor::testing::expectError;
using Record = RequestCmd::WriteShm::DataRecord;
using Charge = orvik::ChargeInfo;
namespace ex = orvik::exception;

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Keeps every job it is given, in arrival order.
class KeptJobs : public Module {
public:
    // Takes the same module type as the pool that openState() creates for it, although it does no
    // chunking and passes nothing on.
    KeptJobs() : Module(ModuleType::CHUNKING) {}
    uint64_t run(std::unique_ptr<Job>&& job, const funcPushJob&, Report&) override
    {
        // run() is called from the pool's thread while the test thread looks at the list, so both
        // sides must take this mutex.
        std::lock_guard lock(mutex);
        // Ownership moves from the chain to the list. The cast is unchecked and relies on the
        // session putting only OrderedFileJob objects into this chain.
        jobs.push_back(std::unique_ptr<OrderedFileJob>(static_cast<OrderedFileJob*>(job.release())));
        return 0;
    }
    void flush(const funcPushJob&) override {}
    void prepareResume() override {}
    std::string info() override { return {}; }

    // Guards the vector and must also be held while a test walks the units of a kept job.
    std::mutex mutex;
    std::vector<std::unique_ptr<OrderedFileJob>> jobs;
};

// A plain copy of what a test compares about a job, so it stays valid after the job is gone.
// dataOff is in bytes, while count is in units of 4 KiB of the file.
struct JobSeen {
    JobType type;
    uint64_t dataOff;
    uint64_t count;
    uint64_t seqID;
    bool operator==(const JobSeen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it to print a readable job when a
// comparison fails.
void PrintTo(const JobSeen& job, std::ostream* os)
{
    *os << "{type " << static_cast<int>(job.type) << ", at " << job.dataOff << ", " << job.count << " units, seq "
        << job.seqID << "}";
}

// Calls doWrite() and doClone() directly, without a client or the admission check. The fixture
// therefore sets up by hand what the open commands would leave behind: a stream, shared memory, an
// open file and a chain.
class WritePathTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        agent_test::createAgentRepository(_repo.path());
        // Depends on the repository created one line earlier, and both must be done before
        // EngineState opens the path. _mode is read here, so a derived fixture has to set it in
        // its constructor.
        agent_test::prepareForMode(_repo.path(), _mode);
        _es = std::make_shared<EngineState>(orvik::Path(_repo.path()), StreamOperationMode{true, _mode},
                                            orvik::AuthInfo::Krt, [](bool) {});
        _errors->initExcept(&_io, [](std::exception_ptr) {});
        openState();
    }
    // Builds a fresh session state on the same engine and server. A test may call it again, but
    // only after closeState(), which stops the previous pool and chain.
    void openState()
    {
        _pools.clear();
        _pools.push_back(std::make_shared<Parallel::ThreadPool>(ModuleType::CHUNKING,
                                                                Parallel::MODE_PER_QUEUE_PER_THREAD, 1, _errors));
        const std::string socket = orvik::ScopedTempFile(orvik::Path(_sockets / "s.sock"), true).preserve().str();
        _d = std::make_unique<WorkerSession::impl>(orvik::Path(socket), _es, _pools);
        _d->pStream = std::make_unique<StreamState>(*_es, agent_test::krtDestination(_server.port()), nullptr);
        // The random name together with O_EXCL gives each state its own segment, so parallel runs
        // neither share memory nor pick up a leftover one.
        _d->st.pShmWriteData = std::make_unique<orvik::ScopedSharedMem>(
            "write-path-test-" + orvik::randomString(12, "abcdefghijklmnopqrstuvwxyz"), O_RDWR | O_CREAT | O_EXCL, 0600,
            ShmSize, PROT_READ | PROT_WRITE, MAP_SHARED, 0);
        _d->st.curOpenFile = std::make_shared<OpenedFile>(
            orvik::Path("f.img"), orvik::Path(), 1, DedupEngine::FileExtraFlag(), OpenedFile::Defragments{}, false);
        // Registers the same path as the opened file above; written() later reads the total from
        // this progress object.
        _d->pStream->progress().add(orvik::Path("f.img"));
        // The chain wants its notifications bound before use. These do nothing, since the tests
        // look at the kept jobs and not at callbacks.
        Parallel::JobChain::Hook hook;
        hook.notifyQueueAvail->init(&_io, [] {});
        hook.notifyNoJob->init(&_io, [] {});
        hook.notifyDetach->initIntParam(&_io, [](int) {});
        hook.notifyErr->initExcept(&_io, [](std::exception_ptr) {});
        _d->pChain =
            std::make_shared<Parallel::JobChain>(_d->pStream->getStreamID(), hook, _d->pStream->getSpeedWriter());
        auto kept = std::make_unique<KeptJobs>();
        // Remember the raw pointer before the chain takes ownership; after the move there is no
        // other way to reach the stage.
        _kept = kept.get();
        _d->pChain->then(std::move(kept), _pools.front(), 100000);
    }
    // The order matters: stop the chain, drain what is queued, wait until no job is running, and
    // only then stop the pool and destroy the state the jobs came from. _kept must not be used
    // again until openState() sets it anew.
    void closeState()
    {
        _d->pChain->stopExecute();
        _pools.front()->drainStoppedChain(_d->pChain);
        EXPECT_TRUE(palisor::testing::eventually([&] { return _d->pChain->isIdle(); }));
        _pools.front()->stop();
        _d.reset();
    }
    void TearDown() override
    {
        // Needs an open state, so a test that closes early has to call openState() before it ends.
        // The engine is released last because the session still uses it while closing.
        closeState();
        _es->releaseBeforeExit();
    }

    // Start address of a slot in the shared memory. The id is not checked, so tests must stay with
    // the slots that exist, 0 and 1.
    char* slot(int id) { return static_cast<char*>(_d->st.pShmWriteData->get()) + id * ShmSlotLen; }
    std::pair<bool, uint64_t> write(std::vector<Record> records, int16_t slotId = 0)
    {
        RequestCmd::WriteShm request;
        request.records = std::move(records);
        request.bufSlotId = slotId;
        // The pair holds whether reading should stop because the chain is full, and how many
        // request bytes were taken.
        return _d->doWrite(request);
    }
    // The jobs the chain took, once `count` arrived.
    std::vector<JobSeen> jobs(size_t count)
    {
        // Jobs arrive on the pool's thread, so wait for them. More than count may be there and all
        // are returned; with count 0 the result is just what has arrived so far.
        EXPECT_TRUE(palisor::testing::eventually([&] {
            std::lock_guard lock(_kept->mutex);
            return _kept->jobs.size() >= count;
        }));
        // The predicate released its lock when it returned, so taking the mutex again here cannot
        // deadlock.
        std::lock_guard lock(_kept->mutex);
        std::vector<JobSeen> seen;
        for (const auto& job : _kept->jobs) {
            seen.push_back({job->getType(), job->dataOff, job->count(), job->seqID});
        }
        return seen;
    }
    // The job still being filled, which is not yet in the chain. It dereferences pCurJob, so there
    // must be one.
    JobSeen current() const
    {
        const auto& job = *_d->st.pCurJob;
        return {job.getType(), job.dataOff, job.count(), job.seqID};
    }
    uint64_t written() { return _d->pStream->progress().getTotalWrittenSize(); }

    BackupFileMode _mode = BackupFileMode::Normal;
    palisor::testing::TempDir _repo;
    palisor::testing::TempDir _sockets;
    palisor::testing::LoopbackBackupServer _server;
    palisor::testing::StatefulBackupService _service{_server};
    boost::asio::io_context _io;
    std::shared_ptr<Parallel::Notify> _errors = std::make_shared<Parallel::Notify>();
    std::vector<std::shared_ptr<Parallel::ThreadPool>> _pools;
    std::shared_ptr<EngineState> _es;
    // Declared after the engine, the pools and the io_context, so it is destroyed before them even
    // when a test fails halfway.
    std::unique_ptr<WorkerSession::impl> _d;
    // Not owned; the chain holds the stage.
    KeptJobs* _kept = nullptr;
};

// Offset and length refer to the file, slotOffset to the place inside the shared-memory slot. With
// the defaults, the data is read from the start of the slot.
Record record(int64_t offset, int64_t len, DataType type = DedupEngine::Data, int32_t slotOffset = 0,
              Charge::Type charge = Charge::None)
{
    Record r;
    r.offset = offset;
    r.len = len;
    r.type = type;
    r.slotOffset = slotOffset;
    r.chargeType = charge;
    return r;
}

// A data job holds at most 1024 units of 4 KiB, which is 4 MiB. The fifth MiB therefore opens a
// second job at 4 MiB with 256 units and sequence number 1.
TEST_F(WritePathTest, FiveMiBOfDataFillOneJobAndOpenTheNext)
{
    const std::string bytes = palisor::testing::randomBytes(2 * MiB, 7);
    std::memcpy(slot(0), bytes.data(), bytes.size());
    std::memcpy(slot(1), bytes.data(), bytes.size());
    EXPECT_EQ(write({record(0, 2 * MiB)}, 0), std::make_pair(false, 2 * MiB));
    EXPECT_EQ(write({record(2 * MiB, 2 * MiB)}, 1), std::make_pair(false, 2 * MiB));
    // Two records of 2 MiB already fill the job, yet it stays the current one; the next write
    // pushes it into the chain.
    EXPECT_EQ(written(), 0u) << "counted only when the job enters the chain";
    EXPECT_EQ(write({record(4 * MiB, 1 * MiB)}, 0).second, 1 * MiB);
    EXPECT_EQ(jobs(1), (std::vector<JobSeen>{{JobType::Data, 0, 1024, 0}}));
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 4 * MiB, 256, 1}));
    EXPECT_EQ(_d->st.curOffset, 5 * MiB);
    EXPECT_EQ(written(), 4 * MiB);
    // The units hold the slots' bytes.
    std::lock_guard lock(_kept->mutex);
    auto unit = _kept->jobs.front()->begin();
    // Unit 600 comes from the second record: 600 minus the 512 units of slot 0 is unit 88 of slot
    // 1. Both slots hold the same bytes, hence the modulo.
    std::advance(unit, 600);
    EXPECT_EQ(std::string(unit->getChunk().cdata(), 4096), bytes.substr((600 * 4096) % (2 * MiB), 4096));
}

TEST_F(WritePathTest, BlocksAreSlicesOfPooledCopiesThatAllGoBackToThePool)
{
    // Keeps its own handle on the pool, because the counts are read again after closeState() has
    // destroyed the session.
    const auto pool = _d->recordBuffer.pool();
    std::string bytes = palisor::testing::randomBytes(2 * MiB, 11);
    // Block 5 becomes all zero, so the chunking stage at the end has one zero block to find among
    // random ones.
    std::memset(bytes.data() + 5 * 4096, 0, 4096);
    std::memcpy(slot(0), bytes.data(), bytes.size());
    std::memcpy(slot(1), bytes.data(), bytes.size());
    write({record(0, 2 * MiB)}, 0);
    write({record(2 * MiB, 2 * MiB)}, 1);
    // Jobs of one block between gaps.
    constexpr uint64_t ShortJobs = 64;
    // Each record is 4 KiB but starts 64 KiB after the one before, so every gap ends a job. The
    // slot offset moves by 4 KiB, so job i carries block i of slot 0.
    for (uint64_t i = 0; i < ShortJobs; ++i) {
        write({record(static_cast<int64_t>(8 * MiB + i * 64 * KiB), 4 * KiB, DedupEngine::Data,
                      static_cast<int32_t>(i * 4 * KiB))});
    }
    // The last short job has no successor to push it out, so it is sent by hand; that makes 65
    // jobs in the chain.
    _d->enqueue();
    ASSERT_EQ(jobs(1 + ShortJobs).size(), 1 + ShortJobs);
    EXPECT_EQ(pool->buffersOut(), 2u) << "the two slots' records fill one buffer; the short jobs share the next";

    std::unique_ptr<OrderedFileJob> full;
    {
        std::lock_guard lock(_kept->mutex);
        // Each unit lies right after the one before it in the buffer, with its record's bytes.
        const char* first = _kept->jobs.front()->begin()->getChunk().cdata();
        uint64_t unit = 0;
        for (const DedupEngine::ChunkInfo& entry : *_kept->jobs.front()) {
            // Equal address steps across all 1024 units show that the second record was copied
            // right behind the first and that units point into the buffer without copies of their
            // own.
            ASSERT_EQ(entry.getChunk().cdata(), first + unit * 4096) << "unit " << unit;
            ASSERT_EQ(std::memcmp(entry.getChunk().cdata(), bytes.data() + (unit * 4096) % (2 * MiB), 4096), 0);
            ++unit;
        }
        EXPECT_EQ(unit, 1024u);
        const char* shortFirst = _kept->jobs[1]->begin()->getChunk().cdata();
        for (uint64_t i = 0; i < ShortJobs; ++i) {
            const DedupEngine::Chunk& chunk = _kept->jobs[1 + i]->begin()->getChunk();
            EXPECT_EQ(chunk.cdata(), shortFirst + i * 4096);
            EXPECT_EQ(std::memcmp(chunk.cdata(), bytes.data() + i * 4096, 4096), 0);
        }
        // Leaves a null pointer at the front of the list, so jobs(), which dereferences every
        // entry, must not be called until the state is reopened.
        full = std::move(_kept->jobs.front());
    }

    // Zero blocks are found on the slices, the others get their digest.
    ChunkingModule chunking;
    agent_test::CapturedEmit out;
    Module::Report report;
    // Runs the real chunking stage on the test's own thread, so its output is complete when the
    // call returns.
    chunking.run(std::move(full), out.emit(), report);
    auto entry = out.at<OrderedFileJob>(0).begin();
    std::advance(entry, 5);
    EXPECT_EQ(entry->getChunkType(), DedupEngine::ChunkType::Zero);
    // A zero block is described by its type alone; its slice is dropped.
    EXPECT_TRUE(entry->getChunk().empty());
    ++entry;
    EXPECT_EQ(entry->getFingerprint(),
              DedupEngine::FingerprintUtility::ComputeFingerprintByChunkData(bytes.data() + 6 * 4096, 4096));
    // The emitted job still holds slices of the first buffer. Without this, that buffer would stay
    // out and the count below could not reach zero.
    out.jobs.clear();

    closeState();
    EXPECT_EQ(pool->buffersOut(), 0u) << "no buffer stays out after the session";
    EXPECT_EQ(pool->buffersFree(), 2u);
    // TearDown() closes the state again and needs one to close.
    openState();
}

TEST_F(WritePathTest, RecordsBecomeJobsAsTheRunsAndTheirKindsGo)
{
    // Each inner vector of requests is one write call. enqueued lists the jobs that reached the
    // chain unaided, current the one still open, and writtenAfterFlush the total once that one is
    // sent as well.
    struct Case {
        const char* name;
        std::vector<std::vector<Record>> requests;
        std::vector<JobSeen> enqueued;
        std::optional<JobSeen> current;
        uint64_t curOffset;
        uint64_t writtenAfterFlush;
    };
    // Holes count only in whole 128 KiB pieces. The 1 MiB hole from 4 KiB ends at 1052672, so it
    // covers 128 KiB to 1 MiB, 224 units, and its last 4 KiB only move curOffset. The 10000-byte
    // hole contains no whole piece: 0 units, with the offset rounded down to 8192. Zeros add to
    // the written size, holes do not.
    const std::vector<Case> cases = {
        {"zeros after data join the data job",
         {{record(0, 8 * KiB)}, {record(8 * KiB, 8 * KiB, DedupEngine::Zero)}},
         {},
         JobSeen{JobType::Data, 0, 4, 0},
         16 * KiB,
         16 * KiB},
        {"a long zero run makes a zero job",
         {{record(0, 2 * MiB, DedupEngine::Zero)}},
         {},
         JobSeen{JobType::Zero, 0, 512, 0},
         2 * MiB,
         2 * MiB},
        {"a short hole tail is not recorded",
         {{record(0, 10000, DedupEngine::Hole)}},
         {},
         JobSeen{JobType::Hole, 0, 0, 0},
         8192,
         0},
        {"a hole after data starts on the next 128 KiB boundary",
         {{record(0, 4 * KiB)}, {record(4 * KiB, MiB, DedupEngine::Hole)}},
         {{JobType::Data, 0, 1, 0}},
         JobSeen{JobType::Hole, 128 * KiB, 224, 1},
         1052672,
         4 * KiB},
        {"a gap ends the run",
         {{record(0, 4 * KiB), record(64 * KiB, 4 * KiB)}},
         {{JobType::Data, 0, 1, 0}},
         JobSeen{JobType::Data, 64 * KiB, 1, 1},
         68 * KiB,
         8 * KiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Offset, sequence number and written total all live in the state, so every case needs a
        // fresh one to start from zero.
        closeState();
        openState();
        for (const auto& request : c.requests) {
            write(request);
        }
        EXPECT_EQ(jobs(c.enqueued.size()), c.enqueued);
        ASSERT_EQ(static_cast<bool>(_d->st.pCurJob), c.current.has_value());
        if (c.current) {
            EXPECT_EQ(current(), *c.current);
            // Sends the open job so that its units are counted too; curOffset must not change by
            // this.
            _d->enqueue();
        }
        EXPECT_EQ(_d->st.curOffset, c.curOffset);
        EXPECT_EQ(written(), c.writtenAfterFlush);
    }
}

// A point is recorded only where the type differs from the one before. Records 2 and 4 change it,
// at 8 KiB and 16 KiB; the leading None records add nothing because None is the starting type.
TEST_F(WritePathTest, ChargePointsFollowTheChangesOfChargeType)
{
    const std::vector<Charge::Type> types = {Charge::None, Charge::None, Charge::ByDedupSize, Charge::ByDedupSize,
                                             Charge::None};
    for (size_t i = 0; i < types.size(); ++i) {
        const auto offset = static_cast<int64_t>(i * 4 * KiB);
        write({record(offset, 4 * KiB, DedupEngine::Data, 0, types[i])});
    }
    EXPECT_EQ(_d->st.curOpenFile->pChargeInfo->get(),
              (std::list<Charge::Range>{{Charge::ByDedupSize, 8 * KiB}, {Charge::None, 16 * KiB}}));
}

TEST_F(WritePathTest, BadRequestsAreRefused)
{
    // Moves the written offset to 8192, the reference point for the offset cases below.
    write({record(0, 8 * KiB)});
    struct Case {
        const char* name;
        std::vector<Record> records;
        int16_t slot;
        const char* message;
    };
    // The slot bounds in the messages are exclusive, so only 0 and 1 pass. "past the slot" starts
    // 4 KiB before the end of a 2 MiB slot and asks for 8 KiB, so it would read 4 KiB beyond it.
    const std::vector<Case> cases = {
        {"slot 2", {record(8 * KiB, 4 * KiB)}, 2, "bad parameter: [2], lower[-1], upper[2]"},
        {"slot -1", {record(8 * KiB, 4 * KiB)}, -1, "bad parameter: [-1], lower[-1], upper[2]"},
        {"no records", {}, 0, "bad parameter: [0]"},
        {"below the written offset", {record(4 * KiB, 4 * KiB)}, 0, "illegal offset: [4096], cur_offset[8192]"},
        {"negative offset", {record(-4096, 4 * KiB)}, 0, "illegal offset: [-4096], cur_offset[8192]"},
        {"length 0", {record(8 * KiB, 0)}, 0, "illegal request len: [0]"},
        {"negative length", {record(8 * KiB, -4096, DedupEngine::Zero)}, 0, "illegal request len: [-4096]"},
        {"past the slot", {record(8 * KiB, 8 * KiB, DedupEngine::Data, 2 * MiB - 4 * KiB)}, 1, "bad parameter"},
        {"negative slot offset", {record(8 * KiB, 4 * KiB, DedupEngine::Data, -4096)}, 0, "bad parameter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectError<ex::InvalidArgument>([&] { write(c.records, c.slot); }, c.message);
    }
    // None of the refusals may move the offset, or a corrected request from the client would be
    // rejected as going backwards.
    EXPECT_EQ(_d->st.curOffset, 8 * KiB);
    // A record exactly at the written offset, or past it, is taken.
    EXPECT_NO_THROW(write({record(8 * KiB, 4 * KiB), record(64 * KiB, 4 * KiB)}));
}

TEST_F(WritePathTest, ClonesEndTheRunAndCountTheirRanges)
{
    write({record(0, 4 * KiB)});
    RequestCmd::WriteClone clone;
    clone.offset = 40960;
    clone.cloneFilePath = "older.img";
    // The two ranges lie apart in the source but follow each other in the target: 8192 + 4096 =
    // 12288 bytes, so the offset ends at 40960 + 12288 = 53248.
    clone.cloneInfos = {{0, 8192}, {65536, 4096}};
    EXPECT_EQ(_d->doClone(clone), std::make_pair(false, uint64_t{12288}));
    EXPECT_EQ(_d->st.curOffset, 53248u);
    // The clone job reaches the chain without a flush, behind the data job it ended, and makes up
    // 3 units.
    const auto seen = jobs(2);
    EXPECT_EQ(seen, (std::vector<JobSeen>{{JobType::Data, 0, 1, 0}, {JobType::Clone, 40960, 3, 1}}));
    EXPECT_EQ(written(), 4 * KiB) << "clone ranges are not written data";
    clone.offset = 4096;
    expectError<ex::InvalidArgument>([&] { _d->doClone(clone); }, "illegal offset: [4096], cur_offset[53248]");
}

// Copy streams write chunk-info blocks: each description becomes a unit at its own offset.
class CopyWritePathTest : public WritePathTest {
protected:
    // Set in the constructor because SetUp() of the base class reads the mode when it prepares the
    // repository and the engine.
    CopyWritePathTest() { _mode = BackupFileMode::Copy; }

    // One request per block, each in slot 0; whether reading should stop.
    bool writeBlocks(const std::vector<std::vector<uint64_t>>& blocks)
    {
        bool isStopRecv = false;
        for (const auto& offsets : blocks) {
            std::vector<agent_test::BlockChunk> chunks;
            for (const uint64_t offset : offsets) {
                agent_test::BlockChunk chunk;
                chunk.offset = offset;
                // Each unit is filled with the low eight bits of its unit number, so a test can
                // tell from the bytes which unit it got.
                chunk.data = std::string(4096, static_cast<char>(offset / 4096));
                chunks.push_back(chunk);
            }
            const std::string block = agent_test::chunkInfoBlock(chunks);
            // Every request overwrites slot 0, so units of earlier blocks keep their bytes only if
            // the write path copied them.
            std::memcpy(slot(0), block.data(), block.size());
            // The record's length is the size of the encoded block, not the stretch of file it
            // describes; the file offsets come from the descriptions inside.
            const auto [full, bytes] =
                write({record(static_cast<int64_t>(offsets.front()), static_cast<int64_t>(block.size()))});
            EXPECT_EQ(bytes, block.size());
            isStopRecv = isStopRecv || full;
        }
        return isStopRecv;
    }
};

TEST_F(CopyWritePathTest, DescriptionsFillDataJobsAlongTheirOffsets)
{
    // The jump from 8192 to 12288 ends the first job after two units, just as a gap between plain
    // records does.
    EXPECT_FALSE(writeBlocks({{0, 4096, 12288}}));
    EXPECT_EQ(jobs(1), (std::vector<JobSeen>{{JobType::Data, 0, 2, 0}}));
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 12288, 1, 1}));
    EXPECT_EQ(_d->st.curOffset, 16384u);
    // A zero run travels as a record of its own and joins the data job.
    write({record(16384, 8 * KiB, DedupEngine::Zero)});
    // The 8 KiB of zeros add two units to the one already there.
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 12288, 3, 1}));

    // A job ends at 1024 units, also inside a block.
    std::vector<std::vector<uint64_t>> blocks(3);
    for (uint64_t unit = 0; unit < 1100; ++unit) {
        // At most 500 units go into a block, as 500 x 4096 bytes plus their descriptions must fit
        // a 2 MiB slot. The 1100 units give blocks of 500, 500 and 100.
        blocks[unit / 500].push_back(MiB + unit * 4096);
    }
    writeBlocks(blocks);
    EXPECT_EQ(jobs(3), (std::vector<JobSeen>{
                           {JobType::Data, 0, 2, 0}, {JobType::Data, 12288, 3, 1}, {JobType::Data, MiB, 1024, 2}}));
    // The job fills up 24 units into the third block; the other 76 open the next one.
    EXPECT_EQ(current(), (JobSeen{JobType::Data, MiB + 1024 * 4096, 76, 3}));
    EXPECT_EQ(_d->st.curOffset, MiB + 1100 * 4096);
    // The written size counts the units of the jobs in the chain.
    EXPECT_EQ(written(), (2 + 3 + 1024) * 4096u);
    std::lock_guard lock(_kept->mutex);
    auto unit = _kept->jobs.back()->begin();
    std::advance(unit, 600);
    EXPECT_EQ(unit->getOffset(), MiB + 600 * 4096);
    // Unit 600 sits in the second block, whose slot memory the third has since overwritten. Its
    // number in the file is 256 + 600 = 856, and the low eight bits give the fill byte 88.
    EXPECT_EQ(std::string(unit->getChunk().cdata(), 4096), std::string(4096, static_cast<char>((MiB / 4096) + 600)));
}

TEST_F(CopyWritePathTest, BadBlocksAreRefused)
{
    expectError<ex::InvalidArgument>(
        [&] {
            writeBlocks({{8192, 4096}});
        },
        "Copy backward nextOffset:[4096] curOffset:[12288]");
    // The block is not undone as a whole: the description at 8192 was taken before the one at 4096
    // failed, so the offset stands at 8192 + 4096.
    EXPECT_EQ(_d->st.curOffset, 12288u);

    // One byte more than a unit. It is placed at the current offset, so the size is what gets
    // refused and not the position.
    const std::string big = agent_test::chunkInfoBlock({{DedupEngine::ChunkType::Raw, 12288, std::string(4097, 'x')}});
    std::memcpy(slot(1), big.data(), big.size());
    expectError<ex::InvalidArgument>(
        [&] { write({record(12288, static_cast<int64_t>(big.size()), DedupEngine::Data)}, 1); }, "Invalid chunk[4097]");
    // The block must lie inside its slot.
    expectError<ex::InvalidArgument>(
        [&] { write({record(16384, static_cast<int64_t>(big.size()), DedupEngine::Data, 2 * MiB - 64)}, 1); },
        "bad parameter");
    // An offset must be a multiple of 4096, and 16385 is one byte off.
    expectError<ex::InvalidArgument>([&] { write({record(16385, 4096, DedupEngine::Data)}, 1); },
                                     "illegal offset: [16385], len[4096]");
    // Clones have no place in a copy stream.
    RequestCmd::WriteClone clone;
    // Lies beyond the written offset, so the refusal can only come from the mode.
    clone.offset = 65536;
    clone.cloneInfos = {{0, 4096}};
    expectError<ex::InvalidArgument>([&] { _d->doClone(clone); }, "not support clone in mode[Copy]");
}

// Compressed-chunk streams write entries: a fingerprint, a 16-bit stored length and the stored bytes.
class CompressedChunkWritePathTest : public WritePathTest {
protected:
    // As in the copy fixture, the mode must be known before SetUp() runs.
    CompressedChunkWritePathTest() { _mode = BackupFileMode::CompressedChunk; }

    struct Entry {
        DedupEngine::Fingerprint fingerprint;
        std::string stored;
    };
    // The fingerprint is just the seed repeated and does not match the stored bytes. The tests
    // pass with it because the write path takes the given fingerprint and does not compute one.
    static Entry entry(std::string stored, uint8_t seed)
    {
        Entry e{{}, std::move(stored)};
        e.fingerprint.fill(seed);
        return e;
    }
    // The entries laid out from the start of slot 0; the bytes they take.
    int64_t lay(const std::vector<Entry>& entries)
    {
        char* out = slot(0);
        for (const Entry& e : entries) {
            std::memcpy(out, e.fingerprint.data(), e.fingerprint.size());
            // The length follows the 32 fingerprint bytes with its low byte first. An entry thus
            // takes 34 bytes plus its stored bytes, and the length must fit 16 bits.
            out[32] = static_cast<char>(e.stored.size() & 0xff);
            out[33] = static_cast<char>(e.stored.size() >> 8);
            std::memcpy(out + 34, e.stored.data(), e.stored.size());
            out += 34 + e.stored.size();
        }
        return static_cast<int64_t>(out - slot(0));
    }
};

TEST_F(CompressedChunkWritePathTest, EachEntryBecomesOneUnitOfTheDataJob)
{
    using DedupEngine::ChunkType;
    using DedupEngine::CompressType;
    // The stored length decides the compression: exactly 4096 bytes is plain, anything shorter is
    // labelled LZ4. Nothing is decompressed here, so random bytes will do.
    struct Case {
        const char* name;
        Entry entry;
        ChunkType type;
        CompressType compress;
    };
    const std::vector<Case> cases = {
        {"a whole unit is stored plain", entry(palisor::testing::randomBytes(4096, 1), 1), ChunkType::Raw,
         CompressType::None},
        {"a shorter one is LZ4", entry(palisor::testing::randomBytes(100, 2), 2), ChunkType::Raw, CompressType::Lz4},
        {"the zero-unit fingerprint keeps its bytes",
         {DedupEngine::Fingerprint::ZeroFingerprintData, "zero bytes"},
         ChunkType::Zero,
         CompressType::Lz4},
    };
    std::vector<Entry> entries;
    for (const Case& c : cases) {
        entries.push_back(c.entry);
    }
    // The record takes 3 x 34 + 4096 + 100 + 10 = 4308 bytes in the slot but stands for three
    // units, so the file offset moves on by 12288.
    const int64_t len = lay(entries);
    EXPECT_EQ(write({record(64 * KiB, len)}), std::make_pair(false, static_cast<uint64_t>(len)));
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 64 * KiB, 3, 0}));
    EXPECT_EQ(_d->st.curOffset, 64 * KiB + 3 * 4096);
    // The job has not entered the chain, so no other thread touches it and no lock is needed.
    auto unit = _d->st.pCurJob->begin();
    for (size_t i = 0; i < cases.size(); ++i, ++unit) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(unit->getOffset(), 64 * KiB + i * 4096);
        EXPECT_EQ(unit->getChunkType(), cases[i].type);
        EXPECT_EQ(unit->getCompressType(), cases[i].compress);
        EXPECT_EQ(unit->getFingerprint(), cases[i].entry.fingerprint);
        EXPECT_EQ(std::string(unit->getChunk().cdata(), unit->getChunkSize()), cases[i].entry.stored);
    }
    // The next record continues the same job where the last unit ended.
    const int64_t more = lay({entry(std::string(50, 'm'), 4)});
    // An entry of 84 bytes adds a fourth unit to the open job, and the chain still has received
    // nothing.
    write({record(64 * KiB + 3 * 4096, more)});
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 64 * KiB, 4, 0}));
    EXPECT_TRUE(jobs(0).empty());
}

TEST_F(CompressedChunkWritePathTest, ShortEntriesAndZeroRecordsAreRefused)
{
    // Two entries of 100 stored bytes, 134 bytes each; the records end inside the second.
    const Entry full = entry(std::string(100, 'a'), 7);
    ASSERT_EQ(lay({full, full}), 268);
    struct Case {
        const char* name;
        int64_t len;
        const char* message;
    };
    // The first entry ends at 134. A length of 139 leaves 5 bytes where a fingerprint needs 32;
    // 167 leaves 1 of the 2 length bytes after 166; 267 leaves 99 of the 100 stored bytes after
    // 168.
    const std::vector<Case> cases = {
        {"a tail shorter than a fingerprint", 139, "insufficient length for data[139]: [134], need[32]"},
        {"no room for the stored length", 167, "insufficient length for data[167]: [166], need[2]"},
        {"stored bytes cut short", 267, "insufficient length for data[267]: [168], need[100]"},
    };
    uint64_t offset = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Slot 0 keeps its two entries throughout; only the claimed length and the file offset
        // differ between the cases.
        expectError<ex::DedupEngine::DedupException>([&] { write({record(static_cast<int64_t>(offset), c.len)}); },
                                                     c.message);
        // The complete entry before the shortfall stays taken.
        offset += 4096;
        EXPECT_EQ(_d->st.curOffset, offset);
    }
    // The failed writes left one usable job: the complete entry of each case became a unit, at 0,
    // 4096 and 8192.
    EXPECT_EQ(current(), (JobSeen{JobType::Data, 0, 3, 0}));
    expectError<ex::InvalidArgument>([&] { write({record(static_cast<int64_t>(offset), 4096, DedupEngine::Zero)}); },
                                     "unsupported type[ZERO] of compressed chunk mode");
    EXPECT_EQ(_d->st.curOffset, offset);
}

TEST_F(CompressedChunkWritePathTest, EntriesAreSlicesOfOneCopyOfTheRecord)
{
    const auto pool = _d->recordBuffer.pool();
    // Full, short and one-byte lengths mixed, so that the stored bytes start at uneven positions:
    // 34 for the first entry, 34 + 4096 + 34 = 4164 for the second.
    const std::vector<uint16_t> lengths = {4096, 100, 2000, 4096, 1};
    std::string block;
    std::vector<size_t> starts;
    for (size_t i = 0; i < lengths.size(); ++i) {
        block += std::string(32, static_cast<char>(i + 1));
        block += static_cast<char>(lengths[i] & 0xff);
        block += static_cast<char>(lengths[i] >> 8);
        starts.push_back(block.size());
        block += palisor::testing::randomBytes(lengths[i], 20 + i);
    }
    std::memcpy(slot(1), block.data(), block.size());
    EXPECT_EQ(write({record(0, static_cast<int64_t>(block.size()))}, 1).second, block.size());
    _d->enqueue();
    ASSERT_EQ(jobs(1), (std::vector<JobSeen>{{JobType::Data, 0, lengths.size(), 0}}));
    {
        std::lock_guard lock(_kept->mutex);
        // Steps back from the first slice over its 34-byte header to where the copied record
        // begins.
        const char* base = _kept->jobs.front()->begin()->getChunk().cdata() - starts.front();
        size_t i = 0;
        for (const DedupEngine::ChunkInfo& entry : *_kept->jobs.front()) {
            SCOPED_TRACE(i);
            EXPECT_EQ(entry.getOffset(), i * 4096);
            // Every slice lies as far from that start as its bytes do in the block, so the record
            // was copied once, headers included.
            EXPECT_EQ(entry.getChunk().cdata(), base + starts[i]);
            EXPECT_EQ(std::string(entry.getChunk().cdata(), entry.getChunkSize()), block.substr(starts[i], lengths[i]));
            DedupEngine::Fingerprint fingerprint;
            fingerprint.fill(static_cast<uint8_t>(i + 1));
            EXPECT_EQ(entry.getFingerprint(), fingerprint);
            // Only a stored length of exactly 4096 means uncompressed.
            EXPECT_EQ(entry.getCompressType(),
                      lengths[i] < 4096
                          ? DedupEngine::CompressTypeUtility::FromCompressAlgorithm(DedupEngine::CompressAlgorithm::LZ4)
                          : DedupEngine::CompressType::None);
            ++i;
        }
    }
    // The kept job still refers to the copy, which holds the buffer out of the pool until
    // closeState() destroys the job.
    EXPECT_EQ(pool->buffersOut(), 1u);
    closeState();
    EXPECT_EQ(pool->buffersOut(), 0u);
    // Gives TearDown() a state to close.
    openState();
}

} // namespace
