#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "io_helper/cloud_latest_sequence_id_cache.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "support/cloud_repository.h"
#include "zelmdedup-engine/remote/cloud_transfer.h"

namespace {

using DedupEngine::CloudLatestSequenceIdCache;
using palisor::testing::messageOf;
using ::testing::HasSubstr;

class SequenceIdCacheTest : public ::testing::Test, protected dedup_test::CloudRepository {
protected:
    std::string latest(const std::string& rremote)
    {
        const auto info = cache.lookup(rremote);
        return info.getRpath().str() + (info.sequenceId ? "#" + std::to_string(*info.sequenceId) : "#none");
    }

    CloudLatestSequenceIdCache cache{auth, context, 8};
};

TEST_F(SequenceIdCacheTest, TheHighestCommittedSequenceIdWinsAndOneListingServesTheDirectory)
{
    for (const char* name :
         {"dir/a.3", "dir/a.7", "dir/a.5", "dir/b", "dir/b.2", "dir/c", "dir/c.tmp", "dir/sub/x.9"}) {
        put(name, name);
    }
    store.clearRequests();
    EXPECT_EQ(latest("dir/a"), "dir/a.7#7");
    EXPECT_EQ(cache.lookup("dir/a").getSize(), 7u);
    EXPECT_EQ(latest("dir/b"), "dir/b.2#2");
    EXPECT_EQ(latest("dir/c"), "dir/c#none");
    EXPECT_EQ(latest("dir/c.tmp"), "dir/c.tmp#none");
    EXPECT_EQ(gets(), 1u) << "one listing for the whole directory";
    EXPECT_THAT(messageOf<orvik::exception::FileNotExist>([&] { cache.lookup("dir/sub"); }),
                HasSubstr("remote file[dir/sub] not exist"));

    CloudLatestSequenceIdCache limited(auth, context, 8);
    limited.setMaxCommittedSequenceId(5);
    EXPECT_EQ(limited.lookup("dir/a").getRpath(), orvik::Path("dir/a.5"));
}

TEST_F(SequenceIdCacheTest, SyncReportsASupersededOrVanishedVersionAfterStoringTheNewListing)
{
    put("dir/a.3", "three");
    put("dir/b.1", "one");
    EXPECT_EQ(latest("dir/a"), "dir/a.3#3");
    EXPECT_EQ(latest("dir/b"), "dir/b.1#1");
    put("dir/a.4", "four");
    put("dir/b.2", "two");
    EXPECT_EQ(latest("dir/a"), "dir/a.3#3") << "lookup answers from the cache";

    EXPECT_THAT(messageOf<orvik::exception::FileContentChange>([&] { cache.sync("dir/a"); }),
                HasSubstr("remote file[dir/a] content changed"));
    EXPECT_EQ(latest("dir/a"), "dir/a.4#4");
    EXPECT_EQ(latest("dir/b"), "dir/b.1#1") << "a refresh of a/ leaves b's cached entry";
    EXPECT_EQ(cache.sync("dir/a").sequenceId, 4u);

    CloudLatestSequenceIdCache fresh(auth, context, 8);
    EXPECT_EQ(fresh.sync("dir/b").sequenceId, 2u) << "an uncached directory never reports a change";

    DedupEngine::Remote::CloudTransfer(auth, context).removeFile("dir/a.4");
    DedupEngine::Remote::CloudTransfer(auth, context).removeFile("dir/a.3");
    EXPECT_THROW(cache.sync("dir/a"), orvik::exception::FileContentChange);
    EXPECT_THROW(cache.lookup("dir/a"), orvik::exception::FileNotExist);
    EXPECT_EQ(cache.refresh("dir/b").sequenceId, 2u);
}

TEST_F(SequenceIdCacheTest, AClearForgetsEveryDirectoryAndAnEmptyCacheIsRefused)
{
    put("dir/a.1", "1");
    EXPECT_EQ(latest("dir/a"), "dir/a.1#1");
    put("dir/a.2", "22");
    cache.clear();
    EXPECT_EQ(latest("dir/a"), "dir/a.2#2");
    EXPECT_THAT(messageOf<orvik::exception::Exception>([&] { CloudLatestSequenceIdCache(auth, context, 0); }),
                HasSubstr("Invalid empty cache"));
}

} // namespace
