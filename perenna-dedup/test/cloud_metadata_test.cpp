#include "zelmdedup-engine/meta/cloud_metadata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"

using palisor::testing::expectError;
using namespace DedupEngine;
using Metadata = BucketMetaData::Metadata;

TEST(BucketMetaDataTest, ChunkCountsRoundTrip)
{
    for (const uint64_t count : {uint64_t{0}, uint64_t{8192}, UINT64_MAX}) {
        const Metadata meta = BucketMetaData::SetChunkCounts(count);
        EXPECT_EQ(meta, (Metadata{{"chunk_counts", std::to_string(count)}}));
        EXPECT_EQ(BucketMetaData::GetChunkCounts(meta), count);
    }
    EXPECT_EQ(BucketMetaData::SetChunkCounts(8192).at("chunk_counts"), "8192");
}

TEST(BucketMetaDataTest, ReadsOnlyItsOwnEntry)
{
    EXPECT_EQ(BucketMetaData::GetChunkCounts({}), std::nullopt);
    EXPECT_EQ(BucketMetaData::GetChunkCounts({{"etag", "12"}, {"chunk_count", "5"}}), std::nullopt);
    EXPECT_EQ(BucketMetaData::GetChunkCounts({{"etag", "x"}, {"chunk_counts", "31"}}), 31u);

    struct Case {
        std::string value;
        std::string messageEnd;
    };
    for (const Case& c : std::vector<Case>{{"12a", "parse input[12a] partially success"},
                                           {"abc", "parse input[abc] fail: stoull"},
                                           {"", "parse input[] fail: stoull"},
                                           {"99999999999999999999", "fail: stoull"}}) {
        SCOPED_TRACE(c.value);
        expectError<orvik::exception::InvalidArgument>(
            [&] {
                BucketMetaData::GetChunkCounts({{"chunk_counts", c.value}});
            },
            c.messageEnd);
    }
}
