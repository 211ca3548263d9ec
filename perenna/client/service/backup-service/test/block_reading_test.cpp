/*
 * Runs BlockFileReader over DiskImageFile objects backed by a plain file, a loop device or a
 * device-mapper device and checks the exact sequence of results. Bitmaps and bad-cluster lists go
 * into the file, the file goes into a Reader with common settings, and after init() readAll
 * collects one Step per call; shape then gives the sequence to compare and expectDataMatches
 * checks the bytes. Read failures are simulated through an I/O fault hook steered by g_error and
 * g_badOffset, which a test sets before the reads. Tests that need a block device skip themselves
 * unless run as root.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "event-handlers/backup/file/block_file_reader.h"
#include "event-handlers/backup/file/disk_image_file.h"
#include "orvik/logger.h"
#include "orvik/os/fs_util.h"
#include "orvik/utility"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/command.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/sleep_recorder.h"
#include "palisor/testing/temp_dir.h"

namespace {

constexpr uint64_t kKiB = 1024;
constexpr uint64_t kMiB = 1024 * kKiB;

using palisor::testing::TempDir;

// Bytes that tell their own offset apart.
std::string patterned(uint64_t size)
{
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) {
        // Each 4096-byte page starts 87 further on in the cycle of 251 values: byte 0 is 0, byte
        // 4096 is (7 + 4096) % 251 = 87. Chunks that lie 1 MiB apart therefore differ too, so data
        // delivered at a wrong page or chunk offset shows up in the comparison.
        bytes[i] = static_cast<char>((i / 4096 * 7 + i) % 251);
    }
    return bytes;
}

bool isRoot()
{
    return ::geteuid() == 0;
}

// What one read call gave, the data as text.
struct Step {
    // The tests expect 0 for a call that delivers nothing and is to be repeated, 1 for data, 2 for
    // a skipped range, 3 for giving up and 4 for a skipped bad cluster.
    int32_t code;
    uint64_t offset;
    uint64_t length;
    bool used;
    bool changed;
    std::string data;
};

// Calls readNext() until the reader is at its end, gives up with ReadError or has been called
// maxCalls times. The cap keeps a reader that makes no progress from hanging the test, and a small
// cap lets a test stop in the middle of a run of failures.
std::vector<Step> readAll(BlockFileReader& reader, int maxCalls = 100000)
{
    std::vector<Step> steps;
    for (int i = 0; i < maxCalls && !reader.isEnd(); ++i) {
        const ReadResult r = reader.readNext();
        Step step{static_cast<int32_t>(r.code), r.offset, r.length, r.used, r.changed, {}};
        if (r.code == ReadCode::Data) {
            step.data.assign(r.buffer, r.length);
            // The buffer of a data result belongs to the caller and is released with free(), so
            // the bytes are copied into the step first.
            std::free(r.buffer);
        }
        steps.push_back(step);
        // After giving up the reader stays at the failing offset, so isEnd() would not become true
        // and the loop has to stop here.
        if (r.code == ReadCode::ReadError) {
            break;
        }
    }
    return steps;
}

// Gives a BlockFileReader the settings the tests share: 1 MiB reads, 4096-byte fallback reads and
// 4096-byte alignment. init() is left to the test, so that a setting can still be replaced before
// it.
struct Reader {
    Reader(std::shared_ptr<FileInterface> file, uint64_t start, uint64_t end, uint64_t misalignment = 0)
    {
        reader.setFile(file);
        reader.setStart(start);
        reader.setEnd(end);
        reader.setReadSize(kMiB);
        reader.setFallbackBlockSize(4096);
        reader.setAlignment(4096, misalignment);
        // The sector size is taken from the file here, so the file has to be opened before a
        // Reader is built on it.
        reader.setSectorSize(file->getSectorSize());
    }
    BlockFileReader reader;
};

// The data steps put together at their offsets, holes left as they were in `expected`.
void expectDataMatches(const std::vector<Step>& steps, const std::string& expected)
{
    for (const Step& step : steps) {
        if (step.code == 1) {
            // Checked first because substr throws when the offset lies past the end, and cuts the
            // result short when only the length does. A failed ASSERT leaves this helper only, not
            // the calling test.
            ASSERT_LE(step.offset + step.length, expected.size());
            // Comparing with == inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte
            // of binary data; the offset is enough to find it.
            EXPECT_TRUE(step.data == expected.substr(step.offset, step.length)) << "data at " << step.offset;
        }
    }
}

// Steps without their data, for comparing the sequence.
std::vector<std::vector<uint64_t>> shape(const std::vector<Step>& steps)
{
    std::vector<std::vector<uint64_t>> out;
    for (const Step& s : steps) {
        // The two flags become 0 or 1, so an expected row reads {code, offset, length, used,
        // changed}.
        out.push_back({static_cast<uint64_t>(s.code), s.offset, s.length, s.used, s.changed});
    }
    return out;
}

class DiskImage : public ::testing::Test {
protected:
    void SetUp() override
    {
        content = patterned(8 * kMiB);
        palisor::testing::writeFile(dir / "disk.img", content);
    }
    TempDir dir;
    std::string content;
};

TEST_F(DiskImage, ARegularFileReportsSectorSize512AndEveryRangeIsNeededWithoutFilters)
{
    palisor::testing::CapturedLog<Logger> log;
    // The three arguments are the used-block filter, the changed-block filter and the bad-cluster
    // list; a null pointer means that there is none.
    const auto file = DiskImageFile::create(nullptr, nullptr, nullptr);
    EXPECT_EQ(file->open(dir / "missing.img"), -1);
    ASSERT_EQ(file->open(dir / "disk.img"), 0);
    EXPECT_EQ(file->getSectorSize(), 512);
    // A regular file does not answer the BLKSSZGET ioctl, so open() logs this, still succeeds and
    // leaves the sector size at 512.
    EXPECT_TRUE(log.contains("DiskImageFile open fileno or ioctl BLKSSZGET failed."));
    // The range reaches far past the 8 MiB image: without filters the answer does not depend on
    // the file's size.
    EXPECT_EQ(file->isRangeNeeded(0, 100 * kMiB), std::make_pair(true, true));
    EXPECT_TRUE(file->getBadIntervals(0, 8 * kMiB).empty());

    // The device is opened close-on-exec.
    const std::filesystem::path image = std::filesystem::canonical(dir / "disk.img");
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // The links in /proc/self/fd hold resolved paths, which is why the image path is made
        // canonical first. A link that cannot be read sets ec and yields an empty path, which
        // matches nothing, instead of throwing. The link's own name is the descriptor number that
        // fcntl needs.
        if (std::filesystem::read_symlink(entry.path(), ec) == image) {
            found = true;
            EXPECT_NE(::fcntl(std::stoi(entry.path().filename().string()), F_GETFD) & FD_CLOEXEC, 0);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(DiskImage, FiltersDecideWhichRangesAreNeeded)
{
    // Used: blocks 0 and 2 of 64 KiB; changed: block 2 only, over the first 256 KiB.
    agentbackuputils::UsedContext used;
    // Bits count from the least significant one, one per block, so 0b0101 marks blocks 0 and 2.
    // The single byte reaches 8 * 64 KiB = 512 KiB at most, which puts the 3 MiB query below past
    // the end of both bitmaps.
    used.BitmapContext::initialize({0b0101}, 64 * kKiB);
    agentbackuputils::CbtContext cbt;
    cbt.BitmapContext::initialize({0b0100}, 64 * kKiB);
    const auto file = DiskImageFile::create(&used, &cbt, nullptr);
    ASSERT_EQ(file->open(dir / "disk.img"), 0);
    EXPECT_EQ(file->isRangeNeeded(0, 64 * kKiB), std::make_pair(true, false));
    EXPECT_EQ(file->isRangeNeeded(64 * kKiB, 64 * kKiB), std::make_pair(false, false));
    // A range smaller than a block takes the answer of the block it lies in, here block 2.
    EXPECT_EQ(file->isRangeNeeded(128 * kKiB, 4096), std::make_pair(true, true));
    // Past the changed-block bitmap's end everything counts as changed.
    EXPECT_EQ(file->isRangeNeeded(3 * kMiB, 4096), std::make_pair(true, true));
}

TEST_F(DiskImage, UnneededAreasAreSkippedInOneStepAndAnUnalignedHeadComesFirst)
{
    // 1 MiB blocks: used 0-3, 6; everything else unused.
    agentbackuputils::UsedContext used;
    used.BitmapContext::initialize({0b01001111}, kMiB);
    const auto file = DiskImageFile::create(&used, nullptr, nullptr);
    ASSERT_EQ(file->open(dir / "disk.img"), 0);
    // Image offset = device offset + 1000: the head up to the next image boundary is read first.
    Reader r(file, 0, 8 * kMiB, 1000);
    ASSERT_EQ(r.reader.init(), 0);
    const std::vector<Step> steps = readAll(r.reader);
    // The chunk that touches blocks 4 and 5 only is skipped; the tail below the alignment is read as it is.
    const std::vector<std::vector<uint64_t>> expected = {
        {1, 0, 3096, 1, 1},
        {1, 3096, kMiB, 1, 1},
        {1, 3096 + kMiB, kMiB, 1, 1},
        {1, 3096 + 2 * kMiB, kMiB, 1, 1},
        {1, 3096 + 3 * kMiB, kMiB, 1, 1},
        {2, 3096 + 4 * kMiB, kMiB, 0, 1},
        {1, 3096 + 5 * kMiB, kMiB, 1, 1},
        {1, 3096 + 6 * kMiB, kMiB, 1, 1},
        {2, 3096 + 7 * kMiB, 255 * 4096, 0, 1},
        {1, 8 * kMiB - 1000, 1000, 1, 1},
    };
    // The rows add up to the whole device: 3096 + 7 MiB + 255 * 4096 + 1000 = 8 MiB. The skipped
    // rows carry changed = 1 because no changed-block filter was given.
    EXPECT_EQ(shape(steps), expected);
    expectDataMatches(steps, content);
}

TEST_F(DiskImage, InsideANeededChunkUsedBlocksTheChangeMapCallsUnchangedAreSkippedNotRead)
{
    // 64 KiB units of the first 2 MiB; what the filters say and the steps the reader takes.
    constexpr uint64_t kUnit = 64 * kKiB;
    const auto bitsOf = [](std::initializer_list<uint64_t> units) {
        std::vector<uint8_t> bits(4, 0);
        for (const uint64_t unit : units) {
            // Unit 17 sets bit 1 of byte 2. Four bytes hold 32 units, exactly the 2 MiB that are
            // read.
            bits[unit / 8] = static_cast<uint8_t>(bits[unit / 8] | (1u << (unit % 8)));
        }
        return bits;
    };
    const auto allBut = [](uint64_t unit) {
        std::vector<uint8_t> bits(4, 0xFF);
        bits[unit / 8] = static_cast<uint8_t>(bits[unit / 8] & ~(1u << (unit % 8)));
        return bits;
    };
    // In the first case units 2 to 16 form one skip of 15 units, although a 1 MiB chunk ends after
    // unit 15: skips with equal flags are joined across chunks. In the third case unit 3 gets a
    // step of its own because it is unused while its skipped neighbours elsewhere are used.
    const struct {
        const char* name;
        std::vector<uint8_t> used;
        std::vector<uint8_t> changed;
        std::vector<std::vector<uint64_t>> steps;
    } cases[] = {
        {"one changed unit in each MiB",
         std::vector<uint8_t>(4, 0xFF),
         bitsOf({1, 17}),
         {{2, 0, kUnit, 1, 0},
          {1, kUnit, kUnit, 1, 1},
          {2, 2 * kUnit, kMiB - kUnit, 1, 0},
          {1, kMiB + kUnit, kUnit, 1, 1},
          {2, kMiB + 2 * kUnit, kMiB - 2 * kUnit, 1, 0}}},
        {"an unused unit the change map calls changed is read with its neighbours",
         allBut(3),
         bitsOf({2, 3, 4}),
         {{2, 0, 2 * kUnit, 1, 0}, {1, 2 * kUnit, 3 * kUnit, 1, 1}, {2, 5 * kUnit, 2 * kMiB - 5 * kUnit, 1, 0}}},
        {"an unused unchanged unit between changed ones is skipped as unused",
         allBut(3),
         bitsOf({2, 4}),
         {{2, 0, 2 * kUnit, 1, 0},
          {1, 2 * kUnit, kUnit, 1, 1},
          {2, 3 * kUnit, kUnit, 0, 0},
          {1, 4 * kUnit, kUnit, 1, 1},
          {2, 5 * kUnit, 2 * kMiB - 5 * kUnit, 1, 0}}},
        {"every unit changed: whole chunks as before",
         std::vector<uint8_t>(4, 0xFF),
         std::vector<uint8_t>(4, 0xFF),
         {{1, 0, kMiB, 1, 1}, {1, kMiB, kMiB, 1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The filters are handed over by address and declared before the file, so they are
        // destroyed after it.
        agentbackuputils::UsedContext used;
        used.BitmapContext::initialize(c.used, kUnit);
        agentbackuputils::CbtContext cbt;
        cbt.BitmapContext::initialize(c.changed, kUnit);
        const auto file = DiskImageFile::create(&used, &cbt, nullptr);
        ASSERT_EQ(file->open(dir / "disk.img"), 0);
        Reader r(file, 0, 2 * kMiB);
        ASSERT_EQ(r.reader.init(), 0);
        const std::vector<Step> steps = readAll(r.reader);
        EXPECT_EQ(shape(steps), c.steps);
        expectDataMatches(steps, content);
    }
}

TEST_F(DiskImage, InitRefusesAnUnalignedReadSizeAndAZeroFallback)
{
    const auto file = DiskImageFile::create(nullptr, nullptr, nullptr);
    ASSERT_EQ(file->open(dir / "disk.img"), 0);
    Reader unaligned(file, 0, kMiB);
    // 1 MiB + 512 is a multiple of the sector size but not of 4096, so whole sectors are not
    // enough for a read size.
    unaligned.reader.setReadSize(kMiB + 512);
    EXPECT_EQ(unaligned.reader.init(), -1);
    Reader noFallback(file, 0, kMiB);
    noFallback.reader.setFallbackBlockSize(0);
    EXPECT_EQ(noFallback.reader.init(), -1);
}

// Fails every read with `g_error`; none when it is 0.
int g_error = 0;
int failReads(orvik::os::IoCall call, orvik::os::FileHandle, size_t&)
{
    // A hook returning 0 lets the call go ahead, and any other value becomes the error of that
    // call. Calls other than reads are left alone, so opening and seeking still work.
    return call == orvik::os::IoCall::Read ? g_error : 0;
}

TEST_F(DiskImage, APieceThatKeepsFailingIsRetried30TimesThenCode3)
{
    const palisor::testing::SleepRecorder<orvik::setSleepHook> sleeps;
    palisor::testing::CapturedLog<Logger> log;
    const auto file = DiskImageFile::create(nullptr, nullptr, nullptr);
    ASSERT_EQ(file->open(dir / "disk.img"), 0);
    Reader r(file, 0, 2 * kMiB);
    ASSERT_EQ(r.reader.init(), 0);
    g_error = EAGAIN;
    // The hook goes in after init() and comes out before the first check, since a failed ASSERT
    // would return from the test and leave it installed for the tests that follow.
    const auto previous = orvik::os::setIoFaultHook(&failReads);
    std::vector<Step> steps = readAll(r.reader, 40);
    orvik::os::setIoFaultHook(previous);
    // Thirty results of code 0 ask for another try and the 31st gives up. That ends readAll well
    // before its cap of 40.
    ASSERT_EQ(steps.size(), 31u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_EQ(steps[i].code, 0);
    }
    EXPECT_EQ(steps.back().code, 3);
    // One sleep of the same length is requested for each retry and none once the reader has given
    // up.
    EXPECT_EQ(sleeps.requested(), std::vector<uint32_t>(30, 1000000));
    EXPECT_TRUE(log.contains("Offset 0 reach retry limit"));
    EXPECT_EQ(r.reader.getCurrent(), 0u);

    // A read that succeeds after some failures resets the count and delivers the right bytes.
    Reader again(file, 0, 2 * kMiB);
    ASSERT_EQ(again.reader.init(), 0);
    orvik::os::setIoFaultHook(&failReads);
    // Five failures stay far below the limit of 30 and do not move the position. The calls after
    // the hook is removed therefore deliver both 1 MiB chunks, beginning at offset 0.
    steps = readAll(again.reader, 5);
    orvik::os::setIoFaultHook(previous);
    g_error = 0;
    const std::vector<Step> rest = readAll(again.reader);
    expectDataMatches(rest, content);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0].offset, 0u);
}

// Fails reads that cover byte `g_badOffset` with EIO, as a device with one unreadable cluster does.
uint64_t g_badOffset = 0;
int failBadCluster(orvik::os::IoCall call, orvik::os::FileHandle fd, size_t& request)
{
    if (call != orvik::os::IoCall::Read) {
        return 0;
    }
    // Asks for the current position without moving it. This works because the hook runs before the
    // read and the file is read from its descriptor's position; the read would cover [position,
    // position + request).
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position >= 0 && static_cast<uint64_t>(position) <= g_badOffset &&
        g_badOffset < static_cast<uint64_t>(position) + request) {
        return EIO;
    }
    return 0;
}

TEST_F(DiskImage, AnIoErrorFallsBackToClusterReadsAndSkipsTheFailingCluster)
{
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    // A filter that keeps everything: the same reads, with direct I/O.
    agentbackuputils::UsedContext allUsed;
    allUsed.BitmapContext::initialize({0xFF}, kMiB);
    // The cast gives both list elements the same pointer type, without which the list's type could
    // not be deduced.
    for (const agentbackuputils::UsedContext* used : {static_cast<agentbackuputils::UsedContext*>(nullptr), &allUsed}) {
        SCOPED_TRACE(used == nullptr ? "unfiltered" : "filtered");
        const palisor::testing::LoopDevice loop(dir / "disk.img");
        const auto file = DiskImageFile::create(used, nullptr, nullptr);
        ASSERT_EQ(file->open(loop.path()), 0);
        EXPECT_EQ(file->getSectorSize(), 512);
        Reader r(file, kMiB, 2 * kMiB);
        ASSERT_EQ(r.reader.init(), 0);
        // The 17 puts the bad byte inside cluster 5 of the range rather than on its edge, so the
        // reader has to work out the cluster boundaries itself.
        g_badOffset = kMiB + 5 * 4096 + 17;
        const auto previous = orvik::os::setIoFaultHook(&failBadCluster);
        const std::vector<Step> steps = readAll(r.reader);
        orvik::os::setIoFaultHook(previous);

        // The failed 1 MiB read gives one step without data, then the same range is read again as
        // 1 MiB / 4096 = 256 clusters. Cluster n is therefore steps[n + 1], and the bad one is
        // steps[6].
        ASSERT_EQ(steps.size(), 1u + 256u);
        EXPECT_EQ(steps[0].code, 0) << "the switch to fallback reads";
        for (size_t i = 1; i < steps.size(); ++i) {
            const uint64_t offset = kMiB + (i - 1) * 4096;
            EXPECT_EQ(steps[i].offset, offset);
            EXPECT_EQ(steps[i].length, 4096u);
            if (i - 1 == 5) {
                EXPECT_EQ(steps[i].code, 4);
                EXPECT_TRUE(steps[i].used);
                EXPECT_FALSE(steps[i].changed);
            } else {
                EXPECT_EQ(steps[i].code, 1) << offset;
            }
        }
        expectDataMatches(steps, content);
    }
}

TEST_F(DiskImage, ADeviceEndingEarlyIsFilledAsUnusedAndChanged)
{
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    // The device ends at 3 MiB while the reader is told to go on to 5 MiB. The missing 2 MiB must
    // come back as one skipped step, not as an error or as endless retries.
    const palisor::testing::LoopDevice loop(dir / "disk.img", 0, 3 * kMiB);
    const auto file = DiskImageFile::create(nullptr, nullptr, nullptr);
    ASSERT_EQ(file->open(loop.path()), 0);
    Reader r(file, 2 * kMiB, 5 * kMiB);
    ASSERT_EQ(r.reader.init(), 0);
    const std::vector<Step> steps = readAll(r.reader);
    const std::vector<std::vector<uint64_t>> expected = {{1, 2 * kMiB, kMiB, 1, 1}, {2, 3 * kMiB, 2 * kMiB, 0, 1}};
    EXPECT_EQ(shape(steps), expected);
    expectDataMatches(steps, content);
    // Shows that readAll stopped because the reader had finished and not because of its call cap.
    EXPECT_TRUE(r.reader.isEnd());
}

// Bytes the kernel has read from a block device so far.
uint64_t deviceBytesRead(const std::string& device)
{
    const std::string stat =
        palisor::testing::readFile("/sys/block/" + std::filesystem::path(device).filename().string() + "/stat");
    // Fields: reads, merged reads, sectors read, ...
    uint64_t reads = 0;
    uint64_t merged = 0;
    uint64_t sectors = 0;
    if (std::sscanf(stat.c_str(), "%lu %lu %lu", &reads, &merged, &sectors) != 3) {
        ADD_FAILURE() << "unreadable " << stat;
    }
    // The kernel counts in this file in units of 512 bytes, whatever the sector size of the
    // device.
    return sectors * 512;
}

// A filter makes the reader skip most of the device: the kernel must not read on into the skipped areas, and the
// ranges asked for ahead must hold the bytes the reads then return.
TEST(DiskImageFilteredReads, OnlyTheNeededRangesAreReadFromTheDevice)
{
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    constexpr uint64_t kSize = 32 * kMiB;
    const TempDir dir;
    const std::string content = patterned(kSize);
    palisor::testing::writeFile(dir / "disk.img", content);
    // 64 KiB blocks: a run in the first chunk, one across the boundary of chunks 4 and 5, one of a single block,
    // one at the end of the device.
    std::vector<uint8_t> bits(kSize / (64 * kKiB) / 8);
    // Marks the half-open range [from, to), whose ends must be multiples of 64 KiB because the
    // division rounds down. The range at 13 MiB sets block 208 only, which is bit 0 of byte 26.
    const auto mark = [&bits](uint64_t from, uint64_t to) {
        for (uint64_t b = from / (64 * kKiB); b < to / (64 * kKiB); ++b) {
            bits[b / 8] = static_cast<uint8_t>(bits[b / 8] | 1u << (b % 8));
        }
    };
    mark(0, kMiB / 2);
    mark(4 * kMiB + kMiB / 2, 5 * kMiB + kMiB / 2);
    mark(13 * kMiB, 13 * kMiB + 64 * kKiB);
    mark(30 * kMiB, kSize);
    agentbackuputils::UsedContext used;
    used.BitmapContext::initialize(bits, 64 * kKiB);
    agentbackuputils::CbtContext changed;
    changed.BitmapContext::initialize(bits, 64 * kKiB);
    struct Case {
        const char* name;
        const agentbackuputils::UsedContext* used;
        const agentbackuputils::CbtContext* changed;
        // Image offset of device offset 0 modulo 4096: 1000 puts every piece off the sector grid.
        uint64_t misalignment;
        // Where the data records start (on the sector grid): a used filter reads a needed chunk from its start
        // (unused blocks as holes), a changed filter only from the first changed block on.
        std::vector<uint64_t> dataOffsets;
    };
    const std::vector<uint64_t> usedOffsets = {0, 4 * kMiB, 5 * kMiB, 13 * kMiB, 30 * kMiB, 31 * kMiB};
    // With the changed filter the run from 4.5 to 5.5 MiB has one data offset: the skip before it
    // ends at 4.5 MiB and one 1 MiB read covers the rest. The run from 30 to 32 MiB needs two
    // reads. The last case leaves its offsets empty because they are not compared.
    for (const Case& c :
         {Case{"used", &used, nullptr, 0, usedOffsets},
          Case{"changed", nullptr, &changed, 0, {0, 4 * kMiB + kMiB / 2, 13 * kMiB, 30 * kMiB, 31 * kMiB}},
          Case{"used, off the sector grid", &used, nullptr, 1000, {}}}) {
        SCOPED_TRACE(c.name);
        const palisor::testing::LoopDevice loop(dir / "disk.img");
        const auto file = DiskImageFile::create(c.used, c.changed, nullptr);
        ASSERT_EQ(file->open(loop.path()), 0);
        Reader r(file, 0, kSize, c.misalignment);
        ASSERT_EQ(r.reader.init(), 0);
        // The counter is read after opening and init() and again after the last step, so that
        // whatever the kernel read while the device was set up does not count.
        const uint64_t before = deviceBytesRead(loop.path());
        const std::vector<Step> steps = readAll(r.reader);
        const uint64_t read = deviceBytesRead(loop.path()) - before;

        uint64_t data = 0;
        std::vector<uint64_t> dataOffsets;
        for (const Step& step : steps) {
            EXPECT_NE(step.code, 3);
            if (step.code == 1) {
                data += step.length;
                dataOffsets.push_back(step.offset);
            }
        }
        expectDataMatches(steps, content);
        if (c.misalignment == 0) {
            EXPECT_EQ(dataOffsets, c.dataOffsets);
            // Equal totals rule out both reading ahead into skipped areas and reading a range
            // twice.
            EXPECT_EQ(read, data);
        } else {
            // Whole pages at the ends of each piece, nothing of the skipped areas.
            EXPECT_GE(read, data);
            // A piece that starts and ends inside a page costs up to one extra page at either end,
            // hence the two pages per data step.
            EXPECT_LE(read, data + dataOffsets.size() * 2 * 4096);
        }
    }
}

TEST(DiskImageBadClusters, ABadClusterInsideAChunkIsSkippedBetweenDataAndReadWithDirectIo)
{
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    const TempDir dir;
    palisor::testing::makeSparseFile(dir / "ext4.img", 64 * kMiB);
    palisor::testing::writeFile(dir / "bad.txt", "300\n");
    // The -l file lists block numbers in units of the file system's block size, so -b 4096 is what
    // places bad block 300 at byte 300 * 4096, between 1 and 2 MiB.
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", "-l", dir / "bad.txt", dir / "ext4.img"});
    const std::string content = palisor::testing::readFile(dir / "ext4.img");
    const palisor::testing::LoopDevice loop(dir / "ext4.img");

    BadClusterContext bad;
    ASSERT_EQ(bad.init(loop.path()), 0);
    ASSERT_EQ(bad.getAllBadIntervals(), (std::vector<ClusterInterval>{{300 * 4096, 4096}}));
    const auto file = DiskImageFile::create(nullptr, nullptr, &bad);
    ASSERT_EQ(file->open(loop.path()), 0);
    // Direct I/O: a buffer off the sector alignment is refused by the kernel.
    std::vector<char> raw(8192 + 1);
    // The extra byte in the buffer leaves room for an odd start address, which no sector alignment
    // allows. The read reports 0 bytes.
    EXPECT_EQ(file->read(raw.data() + 1, 4096), 0u);
    ASSERT_EQ(file->seek(0, 0), 0);

    // The 256 clusters of this range split into 44 before the bad one, the bad one itself and 211
    // after it. There is no step of code 0, since the cluster is known from the list and is
    // skipped without a read having to fail first.
    Reader r(file, kMiB, 2 * kMiB);
    ASSERT_EQ(r.reader.init(), 0);
    const std::vector<Step> steps = readAll(r.reader);
    const std::vector<std::vector<uint64_t>> expected = {
        {1, kMiB, 300 * 4096 - kMiB, 1, 1},
        {4, 300 * 4096, 4096, 1, 0},
        {1, 301 * 4096, 2 * kMiB - 301 * 4096, 1, 1},
    };
    EXPECT_EQ(shape(steps), expected);
    expectDataMatches(steps, content);

    // With an empty bad-cluster list the file stays on the page cache.
    const palisor::testing::TempDir cleanDir;
    palisor::testing::makeSparseFile(cleanDir / "clean.img", 64 * kMiB);
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", cleanDir / "clean.img"});
    const palisor::testing::LoopDevice cleanLoop(cleanDir / "clean.img");
    BadClusterContext none;
    ASSERT_EQ(none.init(cleanLoop.path()), 0);
    const auto cached = DiskImageFile::create(nullptr, nullptr, &none);
    ASSERT_EQ(cached->open(cleanLoop.path()), 0);
    // The same odd address works here, which is how the test tells cached reads from direct ones.
    EXPECT_EQ(cached->read(raw.data() + 1, 4096), 4096u);
}

// A device-mapper device: linear over the loop device with an error segment at sectors [2056, 2064).
class DmErrorDevice {
public:
    DmErrorDevice(const std::string& loop, uint64_t sectors)
    {
        // Each table line holds start, length and target. The linear parts map every sector to the
        // same sector of the loop device, so good data keeps its offset. For 8 MiB the last part
        // is 16384 - 2064 = 14320 sectors long; the device must have more than 2064.
        const std::string table = "0 2056 linear " + loop + " 0\n2056 8 error\n2064 " + std::to_string(sectors - 2064) +
                                  " linear " + loop + " 2064\n";
        palisor::testing::writeFile(tableDir / "table", table);
        palisor::testing::runChecked({"dmsetup", "create", name, tableDir / "table"});
    }
    ~DmErrorDevice() { palisor::testing::runCommand({"dmsetup", "remove", name}); }
    std::string path() const { return "/dev/mapper/" + name; }

private:
    // The process id keeps test processes that run at the same time from using the same device
    // name.
    const std::string name = "palisor-test-err-" + std::to_string(::getpid());
    TempDir tableDir;
};

TEST_F(DiskImage, AKernelIoErrorOfADeviceMapperSegmentIsSkippedAsOneCluster)
{
    if (!isRoot()) {
        GTEST_SKIP() << "needs root for a loop device";
    }
    if (palisor::testing::runCommand({"dmsetup", "targets"}).status != 0) {
        GTEST_SKIP() << "the kernel has no device-mapper";
    }
    const palisor::testing::LoopDevice loop(dir / "disk.img");
    const DmErrorDevice dm(loop.path(), 8 * kMiB / 512);
    const auto file = DiskImageFile::create(nullptr, nullptr, nullptr);
    ASSERT_EQ(file->open(dm.path()), 0);
    Reader r(file, kMiB, 2 * kMiB);
    ASSERT_EQ(r.reader.init(), 0);
    const std::vector<Step> steps = readAll(r.reader);
    ASSERT_EQ(steps.size(), 1u + 256u);
    // Sector 2056 is byte 1 MiB + 4096, so the error segment is exactly cluster 1 of the range.
    // The first 1 stands for the step that switches to fallback reads, the second for cluster 0.
    EXPECT_EQ(steps[1 + 1].code, 4);
    EXPECT_EQ(steps[1 + 1].offset, 2056u * 512);
    expectDataMatches(steps, content);
}

} // namespace
