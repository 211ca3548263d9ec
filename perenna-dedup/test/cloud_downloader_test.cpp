// The object-store fakes serve on httplib threads and downloads run on libcurl: kept out of the
// thread-sanitizer run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "io_helper/cloud_downloader.h"
#include "orvik/exception/exception"
#include "palisor/testing/expect_error.h"
#include "palisor/testing/temp_dir.h"
#include "support/cloud_repository.h"

namespace {

using DedupEngine::CloudDownloader;
using DedupEngine::IoHelper;
using palisor::testing::messageOf;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

std::string content(const orvik::ScopedFd& fd)
{
    std::string bytes(fd.getSize(), '\0');
    fd.pread(bytes.data(), bytes.size(), 0);
    return bytes;
}

class CloudDownloaderTest : public ::testing::Test, protected dedup_test::CloudRepository {
protected:
    std::unique_ptr<CloudDownloader> downloader(IoHelper::Mode mode = IoHelper::Mode::Default, uint64_t quota = 1000)
    {
        return std::make_unique<CloudDownloader>(auth, context, base, 16, quota, mode);
    }
    size_t downloads() const { return store.requestsOf("GET").size() - listings(); }
    size_t listings() const
    {
        size_t count = 0;
        for (const auto& request : store.requestsOf("GET")) {
            count += request.params.count("delimiter");
        }
        return count;
    }

    palisor::testing::TempDir scratch;
    const std::string base = scratch / "cache";
};

TEST_F(CloudDownloaderTest, DownloadsTheLatestVersionOnceIntoAPrivateCacheNamedByVersion)
{
    put("dir/a.3", "old version");
    put("dir/a.7", "latest version");
    const auto cache = downloader();
    struct stat st {};
    ASSERT_EQ(::stat(base.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const orvik::ScopedFd first = cache->prepare("dir/a", "dir/a");
    EXPECT_EQ(content(first), "latest version");
    EXPECT_EQ(first.getPath(), orvik::Path(base + "/dir/a@v7"));
    const orvik::ScopedFd again = cache->prepare("dir/a", "dir/a");
    EXPECT_EQ(downloads(), 1u);

    const orvik::ScopedFd range = cache->rangePrepare("dir/a/1", "dir/a", 7, 7);
    EXPECT_EQ(content(range), "version");
    EXPECT_EQ(range.getPath(), orvik::Path(base + "/dir/a/1@v7"));

    // A newer version: a synced prepare reports the change, the next prepare gets the new copy.
    put("dir/a.8", "newest version");
    EXPECT_THROW(cache->syncedPrepare("dir/a", "dir/a"), orvik::exception::FileContentChange);
    EXPECT_EQ(content(cache->prepare("dir/a", "dir/a")), "newest version");
    EXPECT_EQ(content(first), "latest version") << "an open copy keeps reading";

    put("empty.1", "");
    EXPECT_EQ(content(cache->prepare("empty", "empty")), "");
    EXPECT_THAT(messageOf<orvik::exception::FileNotExist>([&] { cache->prepare("none", "none"); }),
                HasSubstr("remote file[none] not exist"));
}

TEST_F(CloudDownloaderTest, TheQuotaEvictsCopiesNobodyHoldsAndOpenOnesStayReadable)
{
    put("f/sixty.1", std::string(60, '6'));
    put("f/fifty.1", std::string(50, '5'));
    const auto cache = downloader(IoHelper::Mode::Default, 100);
    const orvik::ScopedFd sixty = cache->prepare("f/sixty", "f/sixty");
    cache->prepare("f/fifty", "f/fifty");
    EXPECT_FALSE(fs::exists(base + "/f/sixty@v1")) << "evicted and no longer held: deleted";
    EXPECT_EQ(content(sixty), std::string(60, '6'));
    EXPECT_TRUE(fs::exists(base + "/f/fifty@v1"));

    cache->remove("f/fifty");
    EXPECT_FALSE(fs::exists(base + "/f/fifty@v1"));
    const size_t before = downloads();
    cache->prepare("f/fifty", "f/fifty");
    EXPECT_EQ(downloads(), before + 1);

    cache->rangePrepare("f/fifty/0", "f/fifty", 0, 10);
    cache->rangePrepare("f/fiftyx/0", "f/fifty", 0, 10);
    cache->removePrefix("f/fifty");
    EXPECT_FALSE(fs::exists(base + "/f/fifty@v1"));
    EXPECT_FALSE(fs::exists(base + "/f/fifty/0@v1"));
    EXPECT_TRUE(fs::exists(base + "/f/fiftyx/0@v1"));
}

TEST_F(CloudDownloaderTest, PersistentCopiesStayAndOnDemandUsesCopiesInPlace)
{
    put("p.1", "persist");
    {
        const auto cache = downloader(IoHelper::Mode::Persistent);
        cache->prepare("p", "p");
        cache->clear();
    }
    EXPECT_TRUE(fs::exists(base + "/p@v1"));

    const auto onDemand = downloader(IoHelper::Mode::OnDemand);
    const size_t before = downloads();
    EXPECT_EQ(content(onDemand->prepare("p", "p")), "persist");
    EXPECT_EQ(downloads(), before) << "the copy in place is used without a transfer";
}

TEST_F(CloudDownloaderTest, AFailedDownloadReachesEveryWaiterAndLeavesNothingBehind)
{
    put("bad.1", "0123456789");
    const auto cache = downloader();
    cache->getSeqIdCache().lookup("bad");
    // Every attempt of one transfer fails (the agent tries seven times).
    store.failNext("GET", 7, 500, "/repo/acct-1/bad.1");
    EXPECT_THAT(messageOf<orvik::exception::NetworkError>([&] { cache->prepare("bad", "bad"); }),
                HasSubstr("download fail: "));
    EXPECT_FALSE(fs::exists(base + "/bad@v1"));

    EXPECT_EQ(content(cache->prepare("bad", "bad")), "0123456789") << "the next request downloads anew";
}

TEST_F(CloudDownloaderTest, TwoThreadsAskingForOneFileShareOneDownload)
{
    put("big.2", std::string(4 << 20, 'b'));
    store.setSlowBodies(1 << 20, std::chrono::milliseconds(20));
    const auto cache = downloader(IoHelper::Mode::Default, 64 << 20);
    cache->getSeqIdCache().lookup("big");
    const size_t before = store.requestsOf("GET").size();
    std::vector<std::future<std::string>> readers;
    for (int i = 0; i < 2; ++i) {
        readers.push_back(std::async(std::launch::async, [&] { return content(cache->prepare("big", "big")); }));
    }
    for (auto& reader : readers) {
        EXPECT_EQ(reader.get(), std::string(4 << 20, 'b'));
    }
    EXPECT_EQ(store.requestsOf("GET").size() - before, 1u);
}

TEST_F(CloudDownloaderTest, ACacheBaseOthersMayWriteIsRefused)
{
    fs::create_directories(base);
    fs::permissions(base, fs::perms::all);
    EXPECT_THROW(downloader(), orvik::exception::NoPerm);
    EXPECT_THAT(messageOf<orvik::exception::Exception>(
                    [&] { CloudDownloader(auth, context, scratch / "other", 16, 0, IoHelper::Mode::Default); }),
                HasSubstr("Bug: invaild quota size"));
}

} // namespace
