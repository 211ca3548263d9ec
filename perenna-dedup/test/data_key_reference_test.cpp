#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "repository/data_key_reference.h"
#include "repository/data_key_writer.h"
#include "support/data_key_test_support.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace {

using namespace DedupEngine;
using data_key_test::keyRange;
using data_key_test::KeyRepo;

constexpr uint64_t addr(uint64_t stream, uint64_t bucket)
{
    return (stream << 40) | bucket;
}

TEST(DataKeyReferenceTest, RangeRecordPacksStreamBucketAndCount)
{
    const RangeRecord record(0xab, 0x123456789a, 0xbeef);
    EXPECT_EQ(record.getStreamID(), 0xab);
    EXPECT_EQ(record.getBucketID(), 0x123456789au);
    EXPECT_EQ(record.getCount(), 0xbeef);
    EXPECT_EQ(record.getAddrID(), addr(0xab, 0x123456789a));
    EXPECT_EQ(record.getEndBucketId(), 0x123456789au + 0xbeef);
    const auto data = record.getData();
    EXPECT_EQ(std::string(data.data(), data.size()), "\xab\x12\x34\x56\x78\x9a\xbe\xef");
    EXPECT_EQ(RangeRecord(data.data()), record);
    EXPECT_LT(RangeRecord(1, 5, 9), RangeRecord(2, 0, 1));
    EXPECT_LT(RangeRecord(1, 5, 9), RangeRecord(1, 6, 1));
    EXPECT_LT(RangeRecord(1, 5, 1), RangeRecord(1, 5, 2));
}

TEST(DataKeyReferenceTest, IncludeAnswersFromTheRangesOfTheKeyFile)
{
    KeyRepo repo;
    repo.commit([](DataKeyWriter& writer) {
        writer.addEncryptedKey(keyRange(0, 2));
        writer.addBucketReference(0, {1, 100, 105});
        writer.addBucketReference(0, {1, 200, 200 + 70000});
        writer.addBucketReference(1, {2, 0, 1});
    });
    repo.commit([](DataKeyWriter& writer) {
        writer.addEncryptedKey(keyRange(128, 128));
        writer.addBucketReference(128, {1, 105, 106});
    });

    struct Case {
        uint64_t keyId;
        uint64_t addrId;
        bool included;
    };
    const std::vector<Case> cases = {
        {0, addr(1, 104), true},   {0, addr(1, 100), true},    {0, addr(1, 105), false},  {0, addr(1, 99), false},
        {2, addr(1, 102), true},   {0, addr(1, 199), false},   {0, addr(1, 200), true},   {0, addr(1, 65735), true},
        {0, addr(1, 70199), true}, {0, addr(1, 70200), false}, {0, addr(2, 0), true},     {0, addr(2, 1), false},
        {0, addr(0, 102), false},  {0, addr(3, 0), false},     {128, addr(1, 105), true}, {128, addr(1, 104), false},
        {129, addr(2, 0), false},
    };
    DataKeyRef ref(repo.encDir);
    for (const Case& c : cases) {
        EXPECT_EQ(ref.include(c.keyId, c.addrId), c.included)
            << "key " << c.keyId << " stream " << (c.addrId >> 40) << " bucket " << (c.addrId & 0xffffffffff);
    }
}

TEST(DataKeyReferenceTest, RangesAreReadOnceAndSharedBetweenThreads)
{
    KeyRepo repo;
    repo.commit([](DataKeyWriter& writer) {
        writer.addEncryptedKey(keyRange(0, 0));
        writer.addBucketReference(0, {1, 100, 105});
    });
    DataKeyRef ref(repo.encDir);
    std::vector<std::thread> threads;
    std::vector<int> hits(8, 0);
    for (size_t i = 0; i < hits.size(); ++i) {
        threads.emplace_back([&ref, &hits, i] {
            for (uint64_t bucket = 95; bucket < 110; ++bucket) {
                hits[i] += ref.include(0, addr(1, bucket)) ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(hits, std::vector<int>(8, 5));

    // Loaded ranges stay as they were read.
    repo.commit([](DataKeyWriter& writer) { writer.addBucketReference(0, {1, 105, 106}); });
    EXPECT_FALSE(ref.include(0, addr(1, 105)));
    EXPECT_TRUE(DataKeyRef(repo.encDir).include(0, addr(1, 105)));
}

TEST(DataKeyReferenceTest, MissingHeaderFileIsAnError)
{
    KeyRepo repo;
    DataKeyRef ref(repo.encDir);
    EXPECT_THROW(ref.include(0, addr(1, 1)), orvik::exception::FileNotExist);
}

} // namespace
