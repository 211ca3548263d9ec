#include <gtest/gtest.h>
#include <json/value.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvik/bucket_seq_info.h"
#include "orvik/exception/exception"
#include "orvik/fmt.h"
#include "orvik/struct"
#include "palisor/testing/expect_error.h"
#include "worm_protect_type.h"

namespace {

using orvik::BucketSeqInfo;
using orvik::ChargeInfo;
using orvik::LastCommitInfo;
using orvik::Range;
using orvik::RangeList;
using orvik::NtfsOffset::PreloadOffset;
using orvik::NtfsOffset::PreloadOffsetList;
using palisor::testing::messageOf;

TEST(ByteRangeTest, MergeJoinsOverlappingAndTouchingRanges)
{
    struct Case {
        RangeList input;
        RangeList merged;
    };
    const std::vector<Case> cases = {
        {{{0, 10}, {10, 5}, {3, 2}}, {{0, 15}}},
        {{{0, 5}, {6, 1}}, {{0, 5}, {6, 1}}},
        {{{20, 5}, {0, 5}, {20, 10}, {2, 30}}, {{0, 32}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Range::RangeListToString(c.input));
        EXPECT_EQ(Range::Merge(c.input), c.merged);
    }
}

TEST(ByteRangeTest, ComplementKeepsTheBytesNotCovered)
{
    struct Case {
        RangeList a;
        RangeList b;
        RangeList complement;
    };
    const std::vector<Case> cases = {
        {{{0, 100}}, {{10, 10}, {50, 60}}, {{0, 10}, {20, 30}}},
        {{{0, 10}, {5, 10}}, {}, {{0, 15}}},
        {{}, {{0, 10}}, {}},
        {{{0, 10}, {20, 10}, {40, 10}}, {{5, 20}}, {{0, 5}, {25, 5}, {40, 10}}},
        {{{0, 100}}, {{0, 100}}, {}},
        {{{10, 10}}, {{0, 5}, {30, 5}}, {{10, 10}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Range::RangeListToString(c.a) + " minus " + Range::RangeListToString(c.b));
        EXPECT_EQ(Range::GetComplementRanges(c.a, c.b), c.complement);
    }
}

TEST(ByteRangeTest, OverlapOfTwoRanges)
{
    const Range range(10, 10);
    EXPECT_EQ(range.getOverlap(15, 100), Range(15, 5));
    EXPECT_EQ(range.getOverlap(20, 5), std::nullopt);
    EXPECT_EQ(range.getOverlap(0, 10), std::nullopt);
    EXPECT_EQ(range.getOverlap(12, 0), Range(12, 0));
    EXPECT_EQ(range.getOverlap(0, 100), range);
    EXPECT_TRUE(range.hasOverlap(Range(19, 1)));
    EXPECT_FALSE(range.hasOverlap(20, 1));
    EXPECT_FALSE(range.hasOverlap(0, 10));
    EXPECT_EQ(range.getEndOffset(), 20u);
}

TEST(ByteRangeTest, ListText)
{
    EXPECT_EQ(Range::RangeListToString({{0, 4096}, {8192, 1}}), "(0,4096), (8192,8193)");
    EXPECT_EQ(Range::RangeListToString({}), "");
}

TEST(ChargeInfoTest, EntriesAreCopiedFromAnIndexOn)
{
    ChargeInfo info;
    info.add(0, ChargeInfo::ByTransferSize);
    info.add(4096, ChargeInfo::ByDedupSize);
    EXPECT_EQ(info.get(),
              (std::list<ChargeInfo::Range>{{ChargeInfo::ByTransferSize, 0}, {ChargeInfo::ByDedupSize, 4096}}));
    EXPECT_EQ(info.get(1), (std::vector<ChargeInfo::Range>{{ChargeInfo::ByDedupSize, 4096}}));
    EXPECT_TRUE(info.get(2).empty());
    EXPECT_THROW(info.get(3), orvik::exception::InvalidArgument);
    EXPECT_NE(messageOf([&] { info.get(3); }).find("Invalid start index[3], range size [2]"), std::string::npos);
    // The lock was released by the failed call.
    info.add(8192, ChargeInfo::ByTransferSize);
    EXPECT_EQ(info.get(2).size(), 1u);
}

TEST(ChargeInfoTest, ConcurrentAddsAreAllKept)
{
    ChargeInfo info;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&info] {
            for (int i = 0; i < 500; ++i) {
                info.add(static_cast<uint64_t>(i), ChargeInfo::ByDedupSize);
                info.get();
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(info.get().size(), 2000u);
}

TEST(ChargeInfoTest, JsonRoundTripAndRejections)
{
    const std::list<ChargeInfo::Range> ranges = {{ChargeInfo::ByTransferSize, 0},
                                                 {ChargeInfo::ByDedupSize, 1ull << 40}};
    EXPECT_EQ(ChargeInfo::str(ranges), R"([{"charge_type":1,"offset":0},{"charge_type":2,"offset":1099511627776}])");
    EXPECT_EQ(ChargeInfo::toList(ChargeInfo::toJson(ranges)), ranges);
    EXPECT_EQ(ChargeInfo::toVector(ChargeInfo::toJson(ranges)),
              std::vector<ChargeInfo::Range>(ranges.begin(), ranges.end()));

    EXPECT_NE(messageOf([] {
                  ChargeInfo::toList(orvik::fmt::to_json(R"([{"charge_type":0,"offset":5}])"));
              }).find("illegal charge type [0]"),
              std::string::npos);
    EXPECT_NE(messageOf([] {
                  ChargeInfo::toVector(orvik::fmt::to_json(R"({"charge_type":1})"));
              }).find(R"(charge info should be array [{"charge_type":1}])"),
              std::string::npos);
    EXPECT_THROW(ChargeInfo::toList(orvik::fmt::to_json(R"([{"charge_type":0}])")), orvik::exception::InvalidArgument);

    EXPECT_EQ(ChargeInfo::strType(ChargeInfo::None), "None");
    EXPECT_EQ(ChargeInfo::strType(ChargeInfo::ByTransferSize), "ByTransferSize");
    EXPECT_EQ(ChargeInfo::strType(ChargeInfo::ByDedupSize), "ByDedupSize");
    EXPECT_EQ(ChargeInfo::strType(static_cast<ChargeInfo::Type>(9)), "Unknown");
}

TEST(LastCommitInfoTest, BareArrayAndObjectFormsReadAlike)
{
    const LastCommitInfo expected{{{1, 7}}};
    const std::string bare = R"([{"stream_id":1,"commit_id":7}])";
    EXPECT_EQ(LastCommitInfo::deserialize(bare), expected);
    EXPECT_EQ(LastCommitInfo::deserialize(R"({"stream_infos":)" + bare + "}"), expected);
    EXPECT_EQ(LastCommitInfo::serialize(expected), R"({"stream_infos":[{"commit_id":7,"stream_id":1}]})");
    EXPECT_EQ(LastCommitInfo::deserialize(LastCommitInfo::serialize(LastCommitInfo{{{2, 1ull << 63}, {3, 0}}})),
              (LastCommitInfo{{{2, 1ull << 63}, {3, 0}}}));

    EXPECT_NE(messageOf([] { LastCommitInfo::fromJson(Json::Value(5)); }).find("param[5] invalid type"),
              std::string::npos);
    EXPECT_ANY_THROW(LastCommitInfo::deserialize(R"([{"stream_id":1}])"));
    EXPECT_ANY_THROW(LastCommitInfo::deserialize("{not json"));
}

TEST(PreloadOffsetListTest, AlwaysWritesAllThreePriorities)
{
    const PreloadOffsetList onlyMft(R"({"mft":[[4096,512],[0,8]]})");
    EXPECT_EQ(onlyMft.toString(), R"({"index":[],"mft":[[4096,512],[0,8]],"mount":[]})");
    EXPECT_EQ(onlyMft.getOffsets().size(), 1u);
    EXPECT_EQ(PreloadOffsetList("").toString(), R"({"index":[],"mft":[],"mount":[]})");
    EXPECT_EQ(PreloadOffsetList(""), PreloadOffsetList());

    PreloadOffsetList built;
    built.emplaceBack(PreloadOffset(1, 2, orvik::NtfsOffset::Index));
    built.emplaceBack(PreloadOffset(3, 4, orvik::NtfsOffset::Mount));
    built.emplaceBack(PreloadOffset(5, 6, orvik::NtfsOffset::Index));
    EXPECT_EQ(PreloadOffsetList(built.toString()), built);
    EXPECT_EQ(built.getOffsets().at(orvik::NtfsOffset::Index).back(), PreloadOffset(5, 6, orvik::NtfsOffset::Index));

    EXPECT_NE(messageOf([] { PreloadOffsetList(R"({"boot":[]})"); }).find("Unknown string [boot] for priority"),
              std::string::npos);
}

TEST(PreloadOffsetListTest, MalformedListIsAnInvalidArgument)
{
    for (const char* text : {R"([1, 2])", R"({"mft":7})", R"({"mft":[[1]]})", R"({"mft":[7]})", R"({"mft":[[1,"x"]]})",
                             R"({"mft":[[-1,2]]})", R"({"mft":[[1,2,3]]})", R"({"mft":[[1,2])"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(PreloadOffsetList{text}, orvik::exception::InvalidArgument);
    }
}

TEST(BucketSeqInfoTest, FindAppliesFromTheAvailableBucketOfItsStream)
{
    const BucketSeqInfo anyStream(orvik::fmt::to_json(R"({"avail_bucket_id":100,"seq_id":42})"));
    EXPECT_EQ(anyStream.find(3, 100), 42u);
    EXPECT_EQ(anyStream.find(3, 99), orvik::NoneSeqID);

    const BucketSeqInfo streamTwo(100, 2, 42);
    EXPECT_EQ(streamTwo.find(2, 101), 42u);
    EXPECT_EQ(streamTwo.find(1, 101), orvik::NoneSeqID);

    const BucketSeqInfo none;
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(none.find(0, ~0ull), BucketSeqInfo::NoneSeqID);
    EXPECT_FALSE(streamTwo.empty());
}

TEST(BucketSeqInfoTest, JsonAndTextForms)
{
    const BucketSeqInfo withStream(100, 2, 42);
    EXPECT_EQ(orvik::fmt::to_string(withStream.toJson()), R"({"avail_bucket_id":100,"seq_id":42,"stream_id":2})");
    EXPECT_EQ(withStream.str(), "avail_bucket_id: [100], stream_id: [2] seq_id: [42] ");
    EXPECT_EQ(BucketSeqInfo(withStream.toJson()).str(), withStream.str());

    const BucketSeqInfo withoutStream(orvik::fmt::to_json(R"({"avail_bucket_id":7,"seq_id":8})"));
    EXPECT_EQ(orvik::fmt::to_string(withoutStream.toJson()), R"({"avail_bucket_id":7,"seq_id":8})");
    EXPECT_EQ(withoutStream.str(), "avail_bucket_id: [7], seq_id: [8] ");
    EXPECT_ANY_THROW(BucketSeqInfo(orvik::fmt::to_json(R"({"seq_id":8})")));
}

TEST(BucketSeqInfoTest, CachedSequenceMatchesNoNewerRequest)
{
    EXPECT_TRUE(BucketSeqInfo::isMatch(5, 5));
    EXPECT_TRUE(BucketSeqInfo::isMatch(orvik::NoneSeqID, 5));
    EXPECT_FALSE(BucketSeqInfo::isMatch(6, 5));
    EXPECT_THROW(BucketSeqInfo::isMatch(4, 5), orvik::exception::InvalidRequest);
    EXPECT_NE(messageOf([] {
                  BucketSeqInfo::isMatch(4, 5);
              }).find("request seq id [4] should NOT be smaller than seq id in cache [5]"),
              std::string::npos);
}

TEST(WormProtectTypeTest, NamesOfTheKinds)
{
    EXPECT_EQ(orvik::strWormProtectType(orvik::WormProtectType::Worm), "Worm");
    EXPECT_EQ(orvik::strWormProtectType(orvik::WormProtectType::NoWorm), "NoWorm");
    EXPECT_EQ(orvik::strWormProtectType(orvik::WormProtectType::AutoWorm), "AutoWorm");
    EXPECT_NE(messageOf([] {
                  orvik::strWormProtectType(static_cast<orvik::WormProtectType>(0));
              }).find("unknown WormProtectType[0]"),
              std::string::npos);
}

TEST(TransferInfoTest, CountersAddFieldByField)
{
    orvik::TransferInfo total;
    EXPECT_EQ(total, (orvik::TransferInfo{0, 0, 0, 0}));
    total += orvik::TransferInfo{5, 4, 1, 6};
    total += orvik::TransferInfo{1, 0, 2, 0};
    EXPECT_EQ(total, (orvik::TransferInfo{6, 4, 3, 6}));
}

} // namespace
