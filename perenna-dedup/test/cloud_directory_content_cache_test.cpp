#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "zelmdedup-engine/remote/cloud_directory_content_cache.h"

namespace {

using DedupEngine::Remote::CloudDirectoryContentCache;
using FileInfos = CloudDirectoryContentCache::FileInfos;

FileInfos listing(const std::vector<std::string>& names)
{
    FileInfos infos;
    for (const std::string& name : names) {
        infos.emplace_back(orvik::Path(name));
        infos.back().setSize(static_cast<int64_t>(name.size()));
    }
    return infos;
}

std::vector<std::string> namesOf(const std::optional<FileInfos>& infos)
{
    std::vector<std::string> names;
    for (const orvik::FileInfo& info : infos.value()) {
        names.push_back(info.getRpath().str());
    }
    return names;
}

TEST(CloudDirectoryContentCacheTest, StoresListingsInOrderAndAnswersOnlyForTheDirectoryItself)
{
    CloudDirectoryContentCache cache;
    EXPECT_FALSE(cache.lookup("dir"));
    EXPECT_EQ(namesOf(cache.update("dir", listing({"b.2", "a.1", "c"}))),
              (std::vector<std::string>{"b.2", "a.1", "c"}));
    EXPECT_EQ(namesOf(cache.lookup("dir")), (std::vector<std::string>{"b.2", "a.1", "c"}));
    EXPECT_FALSE(cache.lookup("dir/below"));

    cache.update("top/sub", {});
    ASSERT_TRUE(cache.lookup("top/sub"));
    EXPECT_TRUE(cache.lookup("top/sub")->empty()) << "an empty listing is cached like any other";
    EXPECT_FALSE(cache.lookup("top")) << "a directory with only cached subdirectories is a miss";

    EXPECT_THROW(cache.update("dir", listing({"x"})), orvik::exception::InvalidArgument);
    EXPECT_THROW(cache.lookup("dir/"), orvik::exception::InvalidArgument);

    cache.clear();
    EXPECT_FALSE(cache.lookup("dir"));
    EXPECT_EQ(namesOf(cache.update("dir", listing({"x"}))), std::vector<std::string>{"x"});
}

TEST(CloudDirectoryContentCacheTest, TheLeastRecentlyListedDirectoryLeavesAtCapacity)
{
    CloudDirectoryContentCache cache;
    cache.update("first", listing({"f"}));
    cache.update("second", listing({"s"}));
    for (int i = 0; i < 62; ++i) {
        cache.update("d" + std::to_string(i), {});
    }
    ASSERT_TRUE(cache.lookup("first")) << "sixty-four directories fit; the lookup renews the first";
    cache.update("one-more", {});
    EXPECT_TRUE(cache.lookup("first"));
    EXPECT_FALSE(cache.lookup("second"));

    EXPECT_EQ(palisor::testing::messageOf<orvik::exception::Exception>([] {
                  CloudDirectoryContentCache(0);
              }).find("Invalid empty cache") != std::string::npos,
              true);
}

} // namespace
