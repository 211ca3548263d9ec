#include "event-handlers/backup/file/block_read_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event-handlers/backup/file/block_file_reader.h"
#include "event-handlers/backup/file/disk_image_file.h"
#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

// Bytes that tell their own offset apart.
std::string patterned(uint64_t size)
{
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i / 4096 * 7 + i) % 251);
    }
    return bytes;
}

// A bitmap of `blocks` 4 KiB blocks with the runs {first block, count} set (cut at its end).
std::vector<uint8_t> blockMap(uint64_t blocks, const std::vector<std::pair<uint64_t, uint64_t>>& runs)
{
    std::vector<uint8_t> bits((blocks + 7) / 8, 0);
    for (const auto& [first, count] : runs) {
        for (uint64_t block = first; block < std::min(first + count, blocks); ++block) {
            bits[block / 8] |= static_cast<uint8_t>(1u << (block % 8));
        }
    }
    return bits;
}

struct Step {
    ReadCode code;
    uint64_t offset;
    uint64_t length;
    bool used;
    bool changed;
    std::string data;

    bool operator==(const Step&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Step& step)
{
    return out << "{" << static_cast<int>(step.code) << " " << step.offset << " +" << step.length << " " << step.used
               << step.changed << "}";
}

Step stepOf(ReadResult result)
{
    Step step{result.code, result.offset, result.length, result.used, result.changed, {}};
    if (result.code == ReadCode::Data) {
        step.data.assign(result.buffer, result.length);
        std::free(result.buffer);
    }
    return step;
}

// The read requests of the transfer calls, in the order they were made; `g_failAfter` of them succeed, the rest
// fail with EAGAIN (none fail when it is negative).
std::mutex g_requestsMutex;
std::vector<size_t> g_requests;
int g_failAfter = -1;
int recordReads(orvik::os::IoCall call, orvik::os::FileHandle, size_t& request)
{
    if (call != orvik::os::IoCall::Read) {
        return 0;
    }
    const std::lock_guard lock(g_requestsMutex);
    g_requests.push_back(request);
    return g_failAfter >= 0 && static_cast<int>(g_requests.size()) > g_failAfter ? EAGAIN : 0;
}

class RecordedReads {
public:
    explicit RecordedReads(int failAfter = -1)
    {
        const std::lock_guard lock(g_requestsMutex);
        g_requests.clear();
        g_failAfter = failAfter;
        m_previous = orvik::os::setIoFaultHook(&recordReads);
    }
    ~RecordedReads() { orvik::os::setIoFaultHook(m_previous); }
    std::vector<size_t> requests() const
    {
        const std::lock_guard lock(g_requestsMutex);
        return g_requests;
    }

private:
    orvik::os::IoFaultHook m_previous = nullptr;
};

struct Filters {
    std::unique_ptr<agentbackuputils::UsedContext> used;
    std::unique_ptr<agentbackuputils::CbtContext> changed;
};

struct Reading {
    Reading(const Filters& filters, const std::string& path, uint64_t start, uint64_t end)
        : file(DiskImageFile::create(filters.used.get(), filters.changed.get(), nullptr))
    {
        EXPECT_EQ(file->open(path), 0);
        reader.setFile(file);
        reader.setStart(start);
        reader.setEnd(end);
        reader.setReadSize(kMiB);
        reader.setFallbackBlockSize(kBlock);
        reader.setAlignment(kBlock, 0);
        reader.setSectorSize(file->getSectorSize());
        EXPECT_EQ(reader.init(), 0);
    }
    std::shared_ptr<FileInterface> file;
    BlockFileReader reader;
};

// Results other than Nothing, until the end or an error.
template <typename Next, typename AtEnd> std::vector<Step> collect(Next next, AtEnd atEnd)
{
    std::vector<Step> steps;
    for (int calls = 0; calls < 100000 && !atEnd(); ++calls) {
        Step step = stepOf(next());
        if (step.code == ReadCode::Nothing) {
            continue;
        }
        steps.push_back(step);
        if (step.code == ReadCode::ReadError) {
            break;
        }
    }
    return steps;
}

std::vector<Step> readAlone(const Filters& filters, const std::string& path, uint64_t start, uint64_t end)
{
    Reading reading(filters, path, start, end);
    return collect([&] { return reading.reader.readNext(); }, [&] { return reading.reader.isEnd(); });
}

std::vector<Step> readQueued(const Filters& filters, const std::string& path, uint64_t start, uint64_t end,
                             BlockReadQueue::Limits limits)
{
    Reading reading(filters, path, start, end);
    BlockReadQueue queue(reading.reader, *reading.file, limits);
    return collect([&] { return queue.next(); }, [&] { return queue.isEnd(); });
}

struct MapCase {
    const char* name;
    // Used and changed runs of 4 KiB blocks; no changed runs: no change filter.
    std::vector<std::pair<uint64_t, uint64_t>> used;
    std::vector<std::pair<uint64_t, uint64_t>> changed;
    uint64_t start;
    uint64_t end;
    BlockReadQueue::Limits limits;
    // The longest read request the case must show (gaps read over, pieces joined).
    size_t longestRequest;
};

void PrintTo(const MapCase& row, std::ostream* out)
{
    *out << row.name;
}

class QueuedReads : public ::testing::TestWithParam<MapCase> {};

// The queue gives what the reader alone gives, result for result and byte for byte, while it reads several pieces at
// once and joins near ones into one read.
TEST_P(QueuedReads, GiveTheReadersOwnResultsInOrderWithFewerLargerReads)
{
    const MapCase& row = GetParam();
    const palisor::testing::TempDir dir;
    constexpr uint64_t kSize = 24 * kMiB + 12 * kKiB;
    const std::string content = patterned(kSize);
    palisor::testing::writeFile(dir / "disk.img", content);
    const uint64_t blocks = (kSize + kBlock - 1) / kBlock;
    Filters filters;
    filters.used = std::make_unique<agentbackuputils::UsedContext>();
    filters.used->BitmapContext::initialize(blockMap(blocks, row.used), kBlock);
    if (!row.changed.empty()) {
        filters.changed = std::make_unique<agentbackuputils::CbtContext>();
        filters.changed->BitmapContext::initialize(blockMap(blocks, row.changed), kBlock);
    }
    std::vector<std::string> paths = {dir / "disk.img"};
    std::unique_ptr<palisor::testing::LoopDevice> loop;
    if (::geteuid() == 0) {
        // A device reads with direct I/O.
        loop = std::make_unique<palisor::testing::LoopDevice>(dir / "disk.img");
        paths.push_back(loop->path());
    }
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const std::vector<Step> alone = readAlone(filters, path, row.start, row.end);
        const RecordedReads reads;
        const std::vector<Step> queued = readQueued(filters, path, row.start, row.end, row.limits);
        EXPECT_EQ(queued, alone);
        uint64_t next = row.start;
        for (const Step& step : queued) {
            ASSERT_EQ(step.offset, next);
            next += step.length;
            if (step.code == ReadCode::Data) {
                EXPECT_TRUE(step.data == content.substr(step.offset, step.length)) << "data at " << step.offset;
            }
        }
        EXPECT_EQ(next, row.end);
        size_t longest = 0;
        for (const size_t request : reads.requests()) {
            longest = std::max(longest, request);
        }
        EXPECT_EQ(longest, row.longestRequest);
    }
}

const BlockReadQueue::Limits kDefault{};
const BlockReadQueue::Limits kWideGaps{4, 8, 4 * kMiB, 2 * kMiB};

INSTANTIATE_TEST_SUITE_P(
    Maps, QueuedReads,
    ::testing::Values(
        // Used 1 MiB chunks next to each other are joined up to the read limit.
        MapCase{"AdjacentUsedChunksAreJoinedUpToTheReadLimit", {{0, 6 * 256}}, {}, 0, 24 * kMiB, kDefault, 4 * kMiB},
        // A gap of whole unused chunks is wider than the default limit: each side is read alone; a wider limit reads
        // over one unused chunk but not over two.
        MapCase{"AGapOfOneUnusedChunkIsReadOverOnlyBelowTheLimit",
                {{0, 256}, {512, 256}, {1280, 256}},
                {},
                0,
                24 * kMiB,
                kWideGaps,
                3 * kMiB},
        MapCase{"GapsWiderThanTheLimitSplitTheReads", {{0, 256}, {512, 256}}, {}, 0, 24 * kMiB, kDefault, kMiB},
        // Inside a changed-block map unchanged blocks are gaps of a few blocks: read over when below the limit
        // (8 blocks: 32 KiB), not when above it (40 blocks: 160 KiB).
        MapCase{"SmallUnchangedGapsAreReadOverLargeOnesAreNot",
                {{0, 1024}},
                {{0, 16}, {24, 16}, {80, 8}},
                0,
                24 * kMiB,
                kDefault,
                40 * kBlock},
        // A used range that runs to the device's end, which is not a whole chunk, from an unaligned start.
        MapCase{"AUsedRangeRunningToTheDevicesEnd",
                {{5000, 1 + (24 * kMiB + 12 * kKiB) / kBlock - 5000}},
                {},
                5 * kMiB + 512,
                24 * kMiB + 12 * kKiB,
                kDefault,
                4 * kMiB},
        // A range past the device's end: the short read goes back to the reader, which fills the rest.
        MapCase{"AReadPastTheDevicesEndIsFilledAsTheReaderFillsIt",
                {{0, 7000}},
                {},
                20 * kMiB,
                28 * kMiB,
                kDefault,
                4 * kMiB}),
    [](const auto& info) { return std::string(info.param.name); });

Filters allUsed(uint64_t size)
{
    Filters filters;
    filters.used = std::make_unique<agentbackuputils::UsedContext>();
    filters.used->BitmapContext::initialize(blockMap(size / kBlock, {{0, size / kBlock}}), kBlock);
    return filters;
}

// A read failing mid-flight: the reads before it are delivered, then the reader's own retries of the failing piece
// end in its error, the reader standing at that piece.
TEST(QueuedReadFailure, EndsWithTheReadersErrorAtTheFirstPieceThatFailedAfterAllBeforeIt)
{
    const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    const palisor::testing::TempDir dir;
    constexpr uint64_t kSize = 32 * kMiB;
    const std::string content = patterned(kSize);
    palisor::testing::writeFile(dir / "disk.img", content);
    const Filters filters = allUsed(kSize);
    Reading reading(filters, dir / "disk.img", 0, kSize);
    std::vector<Step> steps;
    {
        // Two threads, 2 MiB reads: of the first four reads the three that call first succeed.
        const RecordedReads reads(3);
        BlockReadQueue queue(reading.reader, *reading.file, {2, 4, 2 * kMiB, 128 * kKiB});
        steps = collect([&] { return queue.next(); }, [&] { return queue.isEnd(); });
    }
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().code, ReadCode::ReadError);
    steps.pop_back();
    uint64_t next = 0;
    for (const Step& step : steps) {
        ASSERT_EQ(step.code, ReadCode::Data);
        ASSERT_EQ(step.offset, next);
        EXPECT_TRUE(step.data == content.substr(step.offset, step.length)) << "data at " << step.offset;
        next += step.length;
    }
    EXPECT_TRUE(next == 4 * kMiB || next == 6 * kMiB) << next;
    EXPECT_EQ(reading.reader.getCurrent(), next);
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(30, 1000000));
}

// Holds each read until `count` reads are held at once, or for two seconds at most, after which every read passes;
// keeps the most reads that were held together.
std::mutex g_heldMutex;
std::condition_variable g_heldChanged;
size_t g_held = 0;
size_t g_mostHeld = 0;
size_t g_holdUntil = 0;
bool g_released = false;
int holdReads(orvik::os::IoCall call, orvik::os::FileHandle, size_t&)
{
    if (call != orvik::os::IoCall::Read) {
        return 0;
    }
    std::unique_lock lock(g_heldMutex);
    g_mostHeld = std::max(g_mostHeld, ++g_held);
    g_released = g_released || g_held >= g_holdUntil;
    g_heldChanged.notify_all();
    g_heldChanged.wait_for(lock, std::chrono::seconds(2), [] { return g_released; });
    g_released = true;
    --g_held;
    return 0;
}

class HeldReads {
public:
    explicit HeldReads(size_t count)
    {
        const std::lock_guard lock(g_heldMutex);
        g_held = g_mostHeld = 0;
        g_holdUntil = count;
        g_released = false;
        m_previous = orvik::os::setIoFaultHook(&holdReads);
    }
    ~HeldReads() { orvik::os::setIoFaultHook(m_previous); }
    size_t most() const
    {
        const std::lock_guard lock(g_heldMutex);
        return g_mostHeld;
    }

private:
    orvik::os::IoFaultHook m_previous = nullptr;
};

// Pieces far apart, each between two skipped runs wider than a gap read over: the skipped runs hold no buffer and
// leave the reads ahead to the pieces, so that as many are under way at once as there are threads.
TEST(QueuedReadDepth, SkippedRunsBetweenFarPiecesLeaveEveryThreadAReadUnderWay)
{
    const palisor::testing::TempDir dir;
    constexpr uint64_t kSize = 32 * kMiB;
    const std::string content = patterned(kSize);
    palisor::testing::writeFile(dir / "disk.img", content);
    std::vector<std::pair<uint64_t, uint64_t>> pieces;
    for (uint64_t at = 512 * kKiB; at < kSize; at += kMiB) {
        pieces.push_back({at / kBlock, 64 * kKiB / kBlock});
    }
    // The changed pieces of a used device, as an incremental reads it.
    Filters filters = allUsed(kSize);
    filters.changed = std::make_unique<agentbackuputils::CbtContext>();
    filters.changed->BitmapContext::initialize(blockMap(kSize / kBlock, pieces), kBlock);
    Reading reading(filters, dir / "disk.img", 0, kSize);
    std::vector<Step> steps;
    size_t most = 0;
    {
        const HeldReads held(4);
        BlockReadQueue queue(reading.reader, *reading.file, {4, 4, 4 * kMiB, 128 * kKiB});
        steps = collect([&] { return queue.next(); }, [&] { return queue.isEnd(); });
        most = held.most();
    }
    EXPECT_EQ(most, 4u);
    std::vector<std::pair<uint64_t, uint64_t>> read;
    for (const Step& step : steps) {
        if (step.code == ReadCode::Data) {
            read.emplace_back(step.offset / kBlock, step.length / kBlock);
            EXPECT_TRUE(step.data == content.substr(step.offset, step.length)) << "data at " << step.offset;
        }
    }
    EXPECT_EQ(read, pieces);
}

// Stopping while reads are under way: the queue waits for them and frees what it did not hand out.
TEST(QueuedReadStop, LeavesNoReadRunningAndNoBufferBehind)
{
    const palisor::testing::TempDir dir;
    constexpr uint64_t kSize = 32 * kMiB;
    palisor::testing::writeFile(dir / "disk.img", patterned(kSize));
    const Filters filters = allUsed(kSize);
    Reading reading(filters, dir / "disk.img", 0, kSize);
    size_t requests = 0;
    {
        const RecordedReads reads;
        {
            BlockReadQueue queue(reading.reader, *reading.file, {4, 8, 4 * kMiB, 128 * kKiB});
            const Step first = stepOf(queue.next());
            EXPECT_EQ(first.code, ReadCode::Data);
            EXPECT_EQ(first.offset, 0u);
        }
        requests = reads.requests().size();
        EXPECT_LE(requests, 9u) << "no read is started after the reads planned ahead";
    }
}

} // namespace
