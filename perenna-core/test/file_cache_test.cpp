#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvik/cache"
#include "orvik/exception/exception"
#include "palisor/testing/temp_dir.h"

namespace {

using orvik::CacheReadResult;
using orvik::FileCache;

constexpr size_t kShift = 4; // 16-byte pages keep the arithmetic readable
constexpr size_t kPage = size_t{1} << kShift;

std::string pattern(size_t len, char salt)
{
    std::string out(len, '\0');
    for (size_t i = 0; i < len; ++i) {
        out[i] = static_cast<char>('A' + (i + static_cast<size_t>(salt)) % 26);
    }
    return out;
}

TEST(LRUCacheTest, EvictsLeastRecentlyUsedAndCallsHook)
{
    std::vector<std::pair<int, std::string>> hooked;
    orvik::LRUCache<int, std::string, 3> cache([&hooked](const int& k, std::string& v) { hooked.emplace_back(k, v); });
    cache.set(1, std::string("one"));
    cache.set(2, std::string("two"));
    cache.set(3, std::string("three"));

    ASSERT_NE(cache.get(1, true), nullptr);  // 1 becomes the most recent
    ASSERT_NE(cache.get(2, false), nullptr); // no change of order
    ASSERT_NE(cache.cget(2), nullptr);
    cache.set(4, std::string("four")); // evicts 2

    EXPECT_EQ(hooked, (std::vector<std::pair<int, std::string>>{{2, "two"}}));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.get(2), nullptr);
    std::vector<int> order;
    for (const auto& [key, value] : cache) {
        order.push_back(key);
    }
    EXPECT_EQ(order, (std::vector<int>{3, 1, 4}));

    cache.erase(3);
    cache.erase(42);
    EXPECT_EQ(hooked.back(), (std::pair<int, std::string>{3, "three"}));
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(hooked.size(), 4u);
}

TEST(LRUCacheTest, PresentKeyIsReplacedOnlyWhenAllowed)
{
    int hookCalls = 0;
    {
        orvik::LRUCache<std::string, int, 2> cache([&hookCalls](const std::string&, int&) { ++hookCalls; });
        cache.set("a", 1);
        cache.set("b", 2);
        try {
            cache.set("a", 10, false);
            FAIL() << "a present key was replaced";
        } catch (const orvik::exception::Exception& e) {
            EXPECT_EQ(e.getExceptionName(), orvik::exception::Exception::_ExceptionName);
            EXPECT_NE(std::string(e.what()).find("Cache key conflict"), std::string::npos) << e.what();
        }
        EXPECT_EQ(*cache.cget("a"), 1);

        EXPECT_EQ(*cache.set("a", 10, true), 10); // replaced and now the most recent
        cache.set("c", 3);                        // so "b" goes
        EXPECT_EQ(cache.cget("b"), nullptr);
        EXPECT_EQ(*cache.cget("a"), 10);
        EXPECT_EQ(hookCalls, 1);
    }
    EXPECT_EQ(hookCalls, 1) << "destruction must not call the hook";
}

TEST(FileCacheTest, PageArithmetic)
{
    FileCache cache(kShift);
    EXPECT_EQ(cache.getCachePageSize(), kPage);
    EXPECT_EQ(cache.getTotalCacheSize(), kPage * FileCache::MAX_CACHE_PAGE_COUNT);

    struct Case {
        uint64_t offset;
        uint64_t startIdx;
        uint64_t endIdx;
    };
    for (const Case& c : {Case{0, 0, 0}, Case{1, 0, 1}, Case{15, 0, 1}, Case{16, 1, 1}, Case{17, 1, 2},
                          Case{UINT64_MAX, UINT64_MAX >> kShift, (UINT64_MAX >> kShift) + 1}}) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(cache.getStartPageIdx(c.offset), c.startIdx);
        EXPECT_EQ(cache.getEndPageIdx(c.offset), c.endIdx);
    }
    EXPECT_EQ(cache.getPageStartOffset(3), 48u);
    EXPECT_EQ(cache.getReadEndOffset(20, 1000), 272u);
    EXPECT_EQ(cache.getReadEndOffset(20, 10), 30u);

    EXPECT_EQ(FileCache::GetPreReadSize(CacheReadResult{false, 16, 48}, 40), 24u);
    EXPECT_EQ(FileCache::GetPreReadSize(CacheReadResult{false, 16, 48}, 100), 32u);
    EXPECT_EQ(FileCache::GetPreReadSize(CacheReadResult{false, 48, 64}, 40), 0u) << "miss past the end";
}

TEST(FileCacheTest, ReadsReportHitsAndTheMissingSpan)
{
    FileCache cache(kShift);
    char buf[64] = {};
    const CacheReadResult none = cache.tryReadFromCache(buf, 16, 0);
    EXPECT_TRUE(none.isHit);
    const CacheReadResult emptyRange = cache.tryReadFromCache(buf, 5, 0);
    EXPECT_FALSE(emptyRange.isHit);
    EXPECT_EQ(emptyRange.missStartOffset, 0u);
    EXPECT_EQ(emptyRange.missEndOffset, 16u);

    const std::string file = pattern(48, 0);
    cache.updateCache(file.data(), 0, 16);
    cache.updateCache(file.data() + 32, 32, 16);

    std::memset(buf, '#', sizeof(buf));
    const CacheReadResult holes = cache.tryReadFromCache(buf, 0, 48);
    EXPECT_FALSE(holes.isHit);
    EXPECT_EQ(holes.missStartOffset, 16u);
    EXPECT_EQ(holes.missEndOffset, 32u);
    EXPECT_EQ(std::string(buf, 16), file.substr(0, 16));
    EXPECT_EQ(std::string(buf + 16, 16), std::string(16, '#'));
    EXPECT_EQ(std::string(buf + 32, 16), file.substr(32, 16));

    cache.updateCache(file.data() + 16, 16, 16);
    std::memset(buf, '#', sizeof(buf));
    const CacheReadResult inner = cache.tryReadFromCache(buf, 7, 30);
    EXPECT_TRUE(inner.isHit);
    EXPECT_EQ(inner.missStartOffset, 0u);
    EXPECT_EQ(inner.missEndOffset, 0u);
    EXPECT_EQ(std::string(buf, 30), file.substr(7, 30));
}

TEST(FileCacheTest, PartialLastPageIsServedOnlyUpToWhatWasStored)
{
    FileCache cache(kShift);
    const std::string before = pattern(40, 0);
    cache.updateCache(before.data(), 0, before.size());

    char buf[64] = {};
    const CacheReadResult tail = cache.tryReadFromCache(buf, 20, 20);
    ASSERT_TRUE(tail.isHit);
    EXPECT_EQ(std::string(buf, 20), before.substr(20, 20));

    // The file has grown: bytes past the stored 40 must come from the file, not from the zero fill.
    const CacheReadResult grown = cache.tryReadFromCache(buf, 32, 16);
    EXPECT_FALSE(grown.isHit);
    EXPECT_EQ(grown.missStartOffset, 32u);
    EXPECT_EQ(grown.missEndOffset, 48u);

    const std::string after = pattern(48, 0);
    cache.updateCache(after.data() + 32, 32, 16);
    ASSERT_TRUE(cache.tryReadFromCache(buf, 32, 16).isHit);
    EXPECT_EQ(std::string(buf, 16), after.substr(32, 16));
}

TEST(FileCacheTest, StoringKeepsCachedPagesAndRejectsMisalignedStart)
{
    FileCache cache(kShift);
    const std::string first = pattern(16, 0);
    const std::string second = pattern(16, 5);
    cache.updateCache(first.data(), 0, 16);
    cache.updateCache(second.data(), 0, 16);
    EXPECT_THROW(cache.updateCache(second.data(), 8, 16), orvik::exception::InvalidArgument);
    cache.updateCache(second.data(), 0, 0);

    char buf[16] = {};
    ASSERT_TRUE(cache.tryReadFromCache(buf, 0, 16).isHit);
    EXPECT_EQ(std::string(buf, 16), first);
    EXPECT_FALSE(cache.tryReadFromCache(buf, 8, 16).isHit) << "a refused store must not add pages";
}

TEST(FileCacheTest, SeventeenthPageEvictsTheLeastRecentlyRead)
{
    FileCache cache(kShift);
    const std::string file = pattern(kPage * (FileCache::MAX_CACHE_PAGE_COUNT + 1), 0);
    cache.updateCache(file.data(), 0, kPage * FileCache::MAX_CACHE_PAGE_COUNT);

    std::vector<char> buf(file.size());
    ASSERT_TRUE(cache.tryReadFromCache(buf.data(), 0, kPage).isHit); // page 0 is now the most recent
    cache.updateCache(file.data() + kPage * FileCache::MAX_CACHE_PAGE_COUNT, kPage * FileCache::MAX_CACHE_PAGE_COUNT,
                      kPage);

    EXPECT_TRUE(cache.tryReadFromCache(buf.data(), 0, kPage).isHit);
    const CacheReadResult evicted = cache.tryReadFromCache(buf.data(), kPage, kPage);
    EXPECT_FALSE(evicted.isHit);
    EXPECT_EQ(evicted.missStartOffset, kPage);
    EXPECT_EQ(evicted.missEndOffset, 2 * kPage);
    const size_t rest = file.size() - 2 * kPage;
    ASSERT_TRUE(cache.tryReadFromCache(buf.data(), 2 * kPage, rest).isHit);
    EXPECT_EQ(std::string(buf.data(), rest), file.substr(2 * kPage));
}

TEST(CacheHelperTest, KeepsTenMostRecentFiles)
{
    orvik::CacheHelper helper(kShift);
    const auto first = helper.getFileCache("/data/file0");
    EXPECT_EQ(first, helper.getFileCache("/data/file0"));
    EXPECT_EQ(first->getCachePageSize(), kPage);
    const std::string page = pattern(kPage, 0);
    first->updateCache(page.data(), 0, kPage);

    std::vector<std::shared_ptr<FileCache>> others;
    for (int i = 1; i < static_cast<int>(orvik::CacheHelper::MAX_CACHE_FILE); ++i) {
        others.push_back(helper.getFileCache("/data/file" + std::to_string(i)));
    }
    EXPECT_EQ(first, helper.getFileCache("/data/file0")); // file1 is now the eldest
    helper.getFileCache("/data/file10");

    EXPECT_EQ(first, helper.getFileCache("/data/file0"));
    const auto reborn = helper.getFileCache("/data/file1");
    EXPECT_NE(reborn, others[0]) << "file1 should have been evicted and created anew";

    // An evicted cache stays usable for whoever still holds it.
    char buf[kPage];
    others[0]->updateCache(page.data(), 0, kPage);
    EXPECT_TRUE(others[0]->tryReadFromCache(buf, 0, kPage).isHit);
}

// A reader of a real file following the cache protocol: pieces of at most 16 pages, fetch the
// missing span on a miss, then read again from the cache.
class CachedFileReader {
public:
    CachedFileReader(orvik::CacheHelper& helper, const std::string& path) : _helper(helper), _path(path)
    {
        _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (_fd < 0) {
            throw std::runtime_error("open " + path);
        }
    }
    ~CachedFileReader() { ::close(_fd); }

    std::string read(uint64_t offset, size_t len, uint64_t fileSize)
    {
        std::string out(len, '\0');
        const uint64_t end = offset + len;
        while (offset < end) {
            auto cache = _helper.getFileCache(_path);
            const uint64_t pieceEnd = cache->getReadEndOffset(offset, end - offset);
            char* dest = out.data() + (out.size() - (end - offset));
            auto lock = cache->getFileCacheLock();
            const CacheReadResult result = cache->tryReadFromCache(dest, offset, pieceEnd - offset);
            if (!result.isHit) {
                std::vector<char> fetched(FileCache::GetPreReadSize(result, fileSize));
                const ssize_t got =
                    ::pread(_fd, fetched.data(), fetched.size(), static_cast<off_t>(result.missStartOffset));
                EXPECT_EQ(got, static_cast<ssize_t>(fetched.size()));
                cache->updateCache(fetched.data(), result.missStartOffset, fetched.size());
                EXPECT_TRUE(cache->tryReadFromCache(dest, offset, pieceEnd - offset).isHit);
            }
            offset = pieceEnd;
        }
        return out;
    }

private:
    orvik::CacheHelper& _helper;
    std::string _path;
    int _fd = -1;
};

class CachedFileReadTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(std::ofstream(_path).good()); }

    void append(const std::string& bytes)
    {
        const int fd = ::open(_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
        _content += bytes;
    }

    palisor::testing::TempDir _dir;
    std::string _path = _dir / "file";
    std::string _content;
};

TEST_F(CachedFileReadTest, RandomReadsMatchTheFileAndFollowItsGrowth)
{
    orvik::CacheHelper helper(kShift);
    CachedFileReader reader(helper, _path);
    std::mt19937 gen(7);
    append(pattern(1000, 3));
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 300; ++i) {
            std::uniform_int_distribution<size_t> offsetDist(0, _content.size() - 1);
            const size_t offset = offsetDist(gen);
            std::uniform_int_distribution<size_t> lenDist(0, _content.size() - offset);
            const size_t len = lenDist(gen);
            ASSERT_EQ(reader.read(offset, len, _content.size()), _content.substr(offset, len))
                << "round " << round << " offset " << offset << " len " << len;
        }
        // Cache the partial last page, then grow the file past it.
        ASSERT_EQ(reader.read(_content.size() - 5, 5, _content.size()), _content.substr(_content.size() - 5));
        append(pattern(37, static_cast<char>(round)));
        const size_t tail = _content.size() - 50;
        ASSERT_EQ(reader.read(tail, 50, _content.size()), _content.substr(tail));
    }
}

TEST_F(CachedFileReadTest, ConcurrentReadersSeeWholePages)
{
    append(pattern(4096, 1));
    orvik::CacheHelper helper(kShift);
    std::vector<std::thread> threads;
    std::vector<int> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CachedFileReader reader(helper, _path);
            std::mt19937 gen(static_cast<unsigned>(t));
            std::uniform_int_distribution<size_t> offsetDist(0, 4000);
            for (int i = 0; i < 500; ++i) {
                const size_t offset = offsetDist(gen);
                if (reader.read(offset, 96, _content.size()) != _content.substr(offset, 96)) {
                    ++failures[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(std::accumulate(failures.begin(), failures.end(), 0), 0);
}

} // namespace
