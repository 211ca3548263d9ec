/*
 * Exercises a segmented write buffer through four callbacks, recording what it pops, initialises
 * and reads. Data enters by writes, gaps are filled by the read callback from a made-up file, and
 * segments leave by eviction or dump. Tests run it under two eviction policies, one keyed on the
 * lowest offset and one on recent use, and then drive the policy models directly. Expected values
 * follow from the file formula, so written and read bytes can be told apart at each offset.
 */
#include "zelmdedup-agent/backup_buffer/range_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"

namespace {

using DedupAgent::DataRangeList;
using DedupAgent::DataSrcType;
using DedupAgent::RangeBuffer;
using DedupAgent::ReadMeta;
using DedupAgent::SEGDATA_SIZE;
using DedupAgent::SegmentData;
using palisor::testing::expectError;

// The first test spells out 4096 and 8192 instead of using this name, so it holds for a segment
// size of 4096.
constexpr uint64_t Seg = SEGDATA_SIZE;
constexpr size_t Capacity = DedupAgent::RangeBufferSegments;

// A buffer over a file whose byte i is 'a' + i % 26, recording the callbacks.
struct Harness {
    struct Popped {
        uint64_t off;
        std::string bytes;
    };
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    std::vector<Popped> popped;
    std::vector<uint64_t> inits;
    // Bytes withheld from each delivery. Zero means the file answers in full.
    uint64_t shortBy = 0;
    RangeBuffer buffer;

    // The callbacks capture this, so a Harness must stay where it was built; copying or moving it
    // would leave them pointing at the old object. The recording members stand before buffer so
    // that they exist first and are destroyed last.
    explicit Harness(RangeBuffer::Pop policy)
        : buffer(
              nullptr,
              [this](SegmentData& seg) {
                  // The bytes are copied out here because a popped segment can be reused for
                  // another offset afterwards.
                  popped.push_back({seg.getOff(), std::string(seg.getData(), seg.getSize())});
              },
              [this](SegmentData& seg) { inits.push_back(seg.getOff()); },
              [this](uint64_t off, char* buf, uint64_t len) -> ReadMeta {
                  reads.emplace_back(off, len);
                  // The min keeps the unsigned subtraction from wrapping when shortBy exceeds len.
                  // With len 2 and shortBy 1, one byte is delivered.
                  const uint64_t delivered = len - std::min(len, shortBy);
                  for (uint64_t i = 0; i < delivered; ++i) {
                      buf[i] = fileByte(off + i);
                  }
                  return {delivered, {{off, delivered, DataSrcType::ReadCache}}};
              },
              policy)
    {}

    // Lower-case letters only, so the upper-case 'W' of a write cannot be mistaken for file
    // content. Offset 4100 gives 4100 % 26 = 18, which is 's'.
    static char fileByte(uint64_t off) { return static_cast<char>('a' + off % 26); }

    // One byte 'W' at the start of each of `count` segments from segment `first` on.
    void fill(uint64_t first, size_t count)
    {
        for (uint64_t i = first; i < first + count; ++i) {
            buffer.write(i * Seg, "W", 1);
        }
    }
};

TEST(RangeBuffer, AWriteAcrossASegmentEdgeFillsBothSegments)
{
    Harness h(RangeBuffer::BEGIN);
    // The write ends at 4100: six bytes land in 4090..4095 and four in 4096..4099.
    h.buffer.write(4090, "0123456789", 10);
    EXPECT_EQ(h.inits, (std::vector<uint64_t>{0, 4096}));
    h.buffer.dump();
    ASSERT_EQ(h.popped.size(), 2u);
    EXPECT_EQ(h.popped[0].off, 0u);
    EXPECT_EQ(h.popped[0].bytes.substr(4090), "012345");
    EXPECT_EQ(h.popped[0].bytes[4089], Harness::fileByte(4089));
    EXPECT_EQ(h.popped[1].off, 4096u);
    EXPECT_EQ(h.popped[1].bytes.substr(0, 5), std::string("6789") + Harness::fileByte(4100));
    // After a dump the current offset is the end of the last segment handed out, here 4096 + 4096.
    EXPECT_EQ(h.buffer.getCurrentOff(), 8192u);
    // Completed before handed out: the gaps were read, the written bytes were not.
    EXPECT_EQ(h.reads, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 4090}, {4100, 4092}}));
}

TEST(RangeBuffer, ReadsComeFromSegmentsWhereBufferedAndStoreNothingElsewhere)
{
    // Both policies must return the same bytes and ranges; they differ just in the source reported
    // for buffered data.
    for (const auto policy : {RangeBuffer::BEGIN, RangeBuffer::LRU}) {
        SCOPED_TRACE(policy);
        Harness h(policy);
        const DataSrcType own =
            policy == RangeBuffer::BEGIN ? DataSrcType::FirstWriteBuffer : DataSrcType::SecondWriteBuffer;
        // The temporary string dies with this statement, so the buffer has to hold its own copy
        // for the later read to find 'W'.
        h.buffer.write(100, std::string(100, 'W').data(), 100);
        std::string out(3 * Seg, '\0');
        const ReadMeta meta = h.buffer.read(0, out.data(), out.size());
        EXPECT_EQ(meta.first, out.size());
        // Ranges are cut at segment edges and not merged, even when neighbours share a source: the
        // three ReadCache ranges from 200 on stay separate.
        EXPECT_EQ(meta.second, (DataRangeList{{0, 100, DataSrcType::ReadCache},
                                              {100, 100, own},
                                              {200, Seg - 200, DataSrcType::ReadCache},
                                              {Seg, Seg, DataSrcType::ReadCache},
                                              {2 * Seg, Seg, DataSrcType::ReadCache}}));
        for (uint64_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], i >= 100 && i < 200 ? 'W' : Harness::fileByte(i)) << i;
        }
        // The buffered segment keeps what it read; the others were not stored.
        h.reads.clear();
        // Reading the first segment already filled its gaps, so completing it for the pop needs no
        // further read.
        h.buffer.dump();
        EXPECT_TRUE(h.reads.empty());
        ASSERT_EQ(h.popped.size(), 1u);
        EXPECT_EQ(h.popped[0].off, 0u);
    }
}

TEST(RangeBuffer, AShortDeliveryForAnUnbufferedPieceIsAnError)
{
    Harness h(RangeBuffer::BEGIN);
    h.shortBy = 1;
    std::string out(10, '\0');
    // Offset 8190 is two bytes short of the edge at 8192, so the read splits into 2 and 8 bytes.
    // The first piece asks for 2 and gets 1, which gives the numbers in the message.
    expectError<orvik::exception::Exception>([&] { h.buffer.read(8190, out.data(), out.size()); },
                                             "unexpected read size[1] expect[2]");
}

TEST(RangeBuffer, BeginEvictsTheLowestSegmentOnceFull)
{
    Harness h(RangeBuffer::BEGIN);
    constexpr uint64_t First = 10;
    h.fill(First, Capacity - 1);
    // One segment short of full, the buffer has not fixed its start, so the current offset is
    // still 0.
    EXPECT_EQ(h.buffer.getCurrentOff(), 0u);
    h.fill(First + Capacity - 1, 1);
    // The segment that fills the buffer moves the current offset to the lowest one held, 10 * Seg,
    // without evicting it. From then on lower offsets are refused.
    EXPECT_EQ(h.buffer.getCurrentOff(), First * Seg);
    EXPECT_TRUE(h.popped.empty());

    expectError<orvik::exception::InvalidArgument>([&] { h.buffer.write(First * Seg - 1, "x", 1); },
                                                   "[bug] write before currentOff[" + std::to_string(First * Seg) +
                                                       "] off[" + std::to_string(First * Seg - 1) + "]");
    std::string out(1, '\0');
    EXPECT_THROW(h.buffer.read(0, out.data(), 1), orvik::exception::InvalidArgument);

    // A write into a buffered segment evicts nothing; a new segment evicts the lowest.
    h.buffer.write(First * Seg + 1, "y", 1);
    EXPECT_TRUE(h.popped.empty());
    h.inits.clear();
    h.fill(First + Capacity, 1);
    ASSERT_EQ(h.popped.size(), 1u);
    EXPECT_EQ(h.popped[0].off, First * Seg);
    // The pop shows both writes to the segment merged, followed by a file byte that was read to
    // complete it.
    EXPECT_EQ(h.popped[0].bytes.substr(0, 3), std::string("Wy") + Harness::fileByte(First * Seg + 2));
    EXPECT_EQ(h.inits, (std::vector<uint64_t>{(First + Capacity) * Seg}));
    // Eviction moves the lower bound up by one segment, to the end of what was popped.
    EXPECT_EQ(h.buffer.getCurrentOff(), (First + 1) * Seg);
}

TEST(RangeBuffer, LruProtectsARecentlyReadSegmentAndTakesWritesAnywhere)
{
    Harness h(RangeBuffer::LRU);
    h.fill(1, Capacity);
    std::string out(1, '\0');
    // This read makes segment 1 the most recently used, which leaves segment 2 as the next victim.
    h.buffer.read(1 * Seg, out.data(), 1);
    EXPECT_EQ(out, "W");

    // Offset 0 lies below everything held. BEGIN would refuse it on a full buffer, while LRU
    // accepts it and evicts.
    h.fill(0, 1);
    ASSERT_EQ(h.popped.size(), 1u);
    EXPECT_EQ(h.popped[0].off, 2 * Seg);
    EXPECT_EQ(h.buffer.getCurrentOff(), 0u);

    // The segment now at 0 was reused and re-targeted: no byte of its old content is valid.
    h.popped.clear();
    h.buffer.dump();
    ASSERT_EQ(h.popped.size(), Capacity);
    // The dump goes from least to most recently used: 3 up to Capacity, then 1, then 0. That is
    // Capacity - 2 segments followed by two more.
    EXPECT_EQ(h.popped.front().off, 3 * Seg);
    EXPECT_EQ(h.popped[Capacity - 2].off, 1 * Seg);
    EXPECT_EQ(h.popped.back().off, 0u);
    EXPECT_EQ(h.popped.back().bytes.substr(0, 2), std::string("W") + Harness::fileByte(1));
    // The current offset follows the last segment popped, not the highest: segment 0 went last, so
    // it is 0 + Seg.
    EXPECT_EQ(h.buffer.getCurrentOff(), Seg);
}

TEST(RangeBuffer, DumpOfAnEmptyBufferChangesNothing)
{
    Harness h(RangeBuffer::BEGIN);
    h.buffer.dump();
    EXPECT_EQ(h.buffer.getCurrentOff(), 0u);
    EXPECT_TRUE(h.popped.empty());
}

TEST(RangeBuffer, WithoutAPopCallbackSegmentsLeaveUncompleted)
{
    int reads = 0;
    // This reader claims full delivery without touching the memory, which does no harm because the
    // test expects it not to be called.
    RangeBuffer buffer(
        nullptr, {}, {},
        [&](uint64_t off, char*, uint64_t len) -> ReadMeta {
            ++reads;
            return {len, {{off, len, DataSrcType::ReadCache}}};
        },
        RangeBuffer::BEGIN);
    buffer.write(0, "a", 1);
    buffer.write(Seg * 5, "b", 1);
    buffer.dump();
    EXPECT_EQ(reads, 0);
    // The end counts from the last segment, 5 * Seg + Seg, whatever gap lies before it.
    EXPECT_EQ(buffer.getCurrentOff(), 6 * Seg);
}

TEST(RangeBuffer, ModelsRefuseMisuse)
{
    expectError<orvik::exception::InvalidArgument>(
        [] { RangeBuffer(nullptr, {}, {}, {}, static_cast<RangeBuffer::Pop>(2)); }, "[bug] invalid pop policy[2]");

    DedupAgent::BeginModel begin;
    DedupAgent::LRUModel lru;
    // The casts give both elements one type; a braced list of two different pointer types could
    // not be deduced.
    for (RangeBuffer::Model* model :
         {static_cast<RangeBuffer::Model*>(&begin), static_cast<RangeBuffer::Model*>(&lru)}) {
        expectError<orvik::exception::InvalidArgument>([&] { model->pop(); },
                                                       "[bug] pop from empty range buffer, usage[0] "
                                                       "RANGE_BUFFER_SIZE[134217728]");
        EXPECT_THROW(model->set(0, nullptr), orvik::exception::InvalidArgument);
        model->set(0, DedupAgent::SegmentDataFactory::createWriteSegmentData(0, Seg, DataSrcType::None));
        // The loop asks for the base exception type, as it covers both models. The exact type and
        // text are checked for begin below.
        EXPECT_THROW(model->set(0, DedupAgent::SegmentDataFactory::createWriteSegmentData(0, Seg, DataSrcType::None)),
                     orvik::exception::Exception);
        // A refused duplicate must leave the stored segment in place, and a lookup that misses
        // yields null instead of throwing.
        EXPECT_EQ(model->get(0)->getOff(), 0u);
        EXPECT_EQ(model->get(Seg), nullptr);
    }
    // Relies on the loop having left a segment at offset 0 in begin.
    expectError<orvik::exception::InvalidArgument>(
        [&] { begin.set(0, DedupAgent::SegmentDataFactory::createWriteSegmentData(0, Seg, DataSrcType::None)); },
        "[bug] off[0] already exist in range buffer");
}

} // namespace
