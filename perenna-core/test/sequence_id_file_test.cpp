#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/scoped_resource/scoped_seq_id_file.h"
#include "palisor/testing/temp_dir.h"
#include "support/captured_core_log.h"

namespace {

using orvik::Path;
using orvik::SeqIdCacheHelper;

class SeqIdFileTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& content = "") const
    {
        std::ofstream(dir / name, std::ios::binary) << (content.empty() ? name : content);
    }
    Path path(const std::string& name) const { return Path(dir / name); }

    static std::string readAll(const orvik::ScopedFd& fd)
    {
        std::string content(fd.getSize(), '\0');
        fd.securePread(content.data(), content.size(), 0);
        return content;
    }

    palisor::testing::TempDir dir;
};

struct SelectionCase {
    std::optional<uint64_t> transactionId;
    std::string chosen;
    bool existLargerSeqIdFile;
};

TEST_F(SeqIdFileTest, TheLargestVersionBelowTheBoundWins)
{
    for (const char* name : {"bucket", "bucket.3", "bucket.12", "bucket.x", "bucket2.50", "bucket.7.open"}) {
        write(name);
    }
    ASSERT_EQ(::mkdir((dir / "bucket.99").c_str(), 0755), 0);

    const std::vector<SelectionCase> cases = {
        {std::nullopt, "bucket.12", false},
        {13, "bucket.12", false},
        {12, "bucket.3", true},
        {3, "bucket", true},
        {0, "bucket", true},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.transactionId.value_or(~0ull));
        const auto [chosen, existLarger] = orvik::getLargestSeqIdPath(path("bucket"), c.transactionId);
        EXPECT_EQ(chosen, path(c.chosen));
        EXPECT_EQ(existLarger, c.existLargerSeqIdFile);
    }
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket")), path("bucket.12"));

    // A wanted name that itself ends in digits is found as the bare file.
    write("log.2");
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("log.2")), path("log.2"));
}

TEST_F(SeqIdFileTest, SelectionAmongNamesDoesNotDependOnTheirOrder)
{
    const std::list<std::string> names = {"bucket.3", "bucket", "bucket.12", "bucket.4", "bucketx.90"};
    EXPECT_EQ(orvik::getLargestSeqIdName("bucket", names, std::nullopt), "bucket.12");
    EXPECT_EQ(orvik::getLargestSeqIdName("bucket", {names.rbegin(), names.rend()}, std::nullopt), "bucket.12");
    EXPECT_EQ(orvik::getLargestSeqIdName("bucket", names, 5), "bucket.4");

    // A wanted name that ends in digits still matches itself.
    EXPECT_EQ(orvik::getLargestSeqIdName("log.2", {"log.2"}, std::nullopt), "log.2");
    EXPECT_EQ(orvik::getLargestSeqIdName("log.2", {"log.2", "log.2.5"}, std::nullopt), "log.2.5");
}

TEST_F(SeqIdFileTest, NothingToChooseIsFileNotExist)
{
    write("bucket.3");
    write("bucket2.1");
    try {
        orvik::getLargestSeqIdPath(path("bucket"), 0);
        FAIL() << "every version is excluded";
    } catch (const orvik::exception::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("ScopedSeqIdFile: path not exist[bucket]"), std::string::npos) << e.what();
    }
    EXPECT_THROW(orvik::getLargestSeqIdPath(path("other")), orvik::exception::FileNotExist);
    EXPECT_THROW(orvik::getLargestSeqIdPath(path("missing/bucket")), orvik::exception::FileNotExist);
}

TEST_F(SeqIdFileTest, ListingReturnsTheVersionsOfThatStemAndRefusesABareFile)
{
    for (const char* name : {"bucket.1", "bucket.20", "bucket2.5", "bucket.x"}) {
        write(name);
    }
    std::vector<Path> listed = orvik::listSeqIdPath(path("bucket"));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<Path>{path("bucket.1"), path("bucket.20")}));

    write("bucket");
    try {
        orvik::listSeqIdPath(path("bucket"));
        FAIL() << "a bare file has no sequence id";
    } catch (const orvik::exception::Exception& e) {
        EXPECT_NE(std::string(e.what()).find("Failed: path with no sequence id: [" + dir.path() + "]/[bucket]"),
                  std::string::npos)
            << e.what();
    }
}

TEST_F(SeqIdFileTest, TheDescriptorReadsTheNewestVersionThroughEveryConstructor)
{
    write("bucket.1", "old");
    write("bucket.9", "new");
    SeqIdCacheHelper cache;
    EXPECT_EQ(readAll(orvik::ScopedSeqIdFile(path("bucket"), O_RDONLY)), "new");
    EXPECT_EQ(readAll(orvik::ScopedSeqIdFile(path("bucket"), O_RDONLY, cache)), "new");
    const auto shared = orvik::ScopedSeqIdFile::CreateScopedFdWithCache(path("bucket"), O_RDONLY);
    EXPECT_EQ(shared->getPath(), path("bucket.9"));
    EXPECT_EQ(readAll(*shared), "new");
}

TEST_F(SeqIdFileTest, ACachedIdIsTrustedUntilItsFileDisappears)
{
    write("bucket.4");
    write("other.2");
    SeqIdCacheHelper cache;
    EXPECT_EQ(cache.getLargestSeqIdPath(path("bucket")), std::nullopt);
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket"), cache), path("bucket.4"));
    // The same scan cached the neighbour.
    EXPECT_EQ(cache.getLargestSeqIdPath(path("other")), path("other.2"));
    // Element-wise keys: another spelling of the same path hits too.
    EXPECT_EQ(cache.getLargestSeqIdPath(Path(dir.path() + "//bucket")), Path(dir.path() + "//bucket.4"));

    write("bucket.5");
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket"), cache), path("bucket.4"));
    ASSERT_EQ(std::remove((dir / "bucket.4").c_str()), 0);
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket"), cache), path("bucket.5"));
}

TEST_F(SeqIdFileTest, ABareFileIsFoundButNeverCached)
{
    write("bucket");
    SeqIdCacheHelper cache;
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket"), cache), path("bucket"));
    EXPECT_EQ(cache.getLargestSeqIdPath(path("bucket")), std::nullopt);

    try {
        orvik::getLargestSeqIdPath(path("none"), cache);
        FAIL() << "neither a version nor the bare file exists";
    } catch (const orvik::exception::FileNotExist& e) {
        EXPECT_NE(std::string(e.what()).find("ScopedSeqIdFile: path not exist[" + (dir / "none") + "]"),
                  std::string::npos)
            << e.what();
    }
}

class SeqIdCacheCapacityTest : public SeqIdFileTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(::mkdir((dir / "a").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "b").c_str(), 0755), 0);
        ASSERT_TRUE(_log.ready());
    }

    static std::string stem(size_t i)
    {
        char name[16];
        std::snprintf(name, sizeof name, "s%05zu", i);
        return name;
    }
    void fillStems(const std::string& subDir, size_t count) const
    {
        for (size_t i = 0; i < count; ++i) {
            write(subDir + "/" + stem(i) + ".1");
        }
    }
    size_t sizeErrors() const
    {
        size_t count = 0;
        for (const std::string& line : _log.lines()) {
            count += line.find("lru cache size might be too small") != std::string::npos ? 1 : 0;
        }
        return count;
    }

    core_test::CapturedCoreLog _log{dir / "test.log"};
};

TEST_F(SeqIdCacheCapacityTest, AnOverfullDirectoryIsReportedAndStillAnswered)
{
    fillStems("a", SeqIdCacheHelper::CachePathNum + 1);
    SeqIdCacheHelper cache;
    // The first stem in path order is evicted by the same update that read it.
    const Path first = path("a/" + stem(0));
    EXPECT_EQ(cache.updateAndReadCache(first), path("a/" + stem(0) + ".1"));
    EXPECT_EQ(cache.getLargestSeqIdPath(first), std::nullopt);
    EXPECT_EQ(sizeErrors(), 1u);
    EXPECT_EQ(cache.updateAndReadCache(path("a/" + stem(5))), path("a/" + stem(5) + ".1"));
    EXPECT_EQ(sizeErrors(), 2u);
}

TEST_F(SeqIdCacheCapacityTest, ALookupSavesTheOldestEntryFromTheNextEviction)
{
    constexpr size_t Full = SeqIdCacheHelper::CachePathNum;
    fillStems("a", Full);
    write("b/x.1");
    const Path last = path("a/" + stem(Full - 1));
    SeqIdCacheHelper cache;
    ASSERT_EQ(cache.updateAndReadCache(last), path("a/" + stem(Full - 1) + ".1"));
    EXPECT_EQ(sizeErrors(), 0u);

    ASSERT_EQ(cache.getLargestSeqIdPath(path("a/" + stem(0))), path("a/" + stem(0) + ".1"));
    // A rescan refreshes ids in place and leaves the recency order alone.
    ASSERT_EQ(cache.updateAndReadCache(last), path("a/" + stem(Full - 1) + ".1"));
    ASSERT_EQ(cache.updateAndReadCache(path("b/x")), path("b/x.1"));

    EXPECT_EQ(cache.getLargestSeqIdPath(path("a/" + stem(0))), path("a/" + stem(0) + ".1"));
    EXPECT_EQ(cache.getLargestSeqIdPath(path("a/" + stem(1))), std::nullopt);
    EXPECT_EQ(cache.getLargestSeqIdPath(path("a/" + stem(2))), path("a/" + stem(2) + ".1"));
}

// Two processes publish versions at once, each through a working file renamed into place; a reader
// only ever sees complete versions and never goes back to an older one.
TEST_F(SeqIdFileTest, ConcurrentWritersInTwoProcesses)
{
    constexpr uint64_t VersionsPerWriter = 150;
    write("bucket.0", "0");
    std::vector<pid_t> writers;
    for (uint64_t first : {1, 2}) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (uint64_t id = first; id <= 2 * VersionsPerWriter; id += 2) {
                orvik::ScopedAtomicFd out(path("bucket." + std::to_string(id)), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                const std::string content = std::to_string(id);
                out.write(content.data(), content.size());
                out.commit();
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }

    uint64_t lastSeen = 0;
    std::vector<int> exitStatuses;
    while (!writers.empty()) {
        const orvik::ScopedSeqIdFile newest(path("bucket"), O_RDONLY);
        const uint64_t id = std::stoull(newest.getPath().extension().substr(1));
        EXPECT_EQ(readAll(newest), std::to_string(id));
        EXPECT_GE(id, lastSeen);
        lastSeen = id;
        std::erase_if(writers, [&exitStatuses](pid_t pid) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) != pid) {
                return false;
            }
            exitStatuses.push_back(status);
            return true;
        });
    }
    for (int status : exitStatuses) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }

    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket")), path("bucket.300"));
    EXPECT_EQ(orvik::listSeqIdPath(path("bucket")).size(), 2 * VersionsPerWriter + 1);
    SeqIdCacheHelper cache;
    EXPECT_EQ(orvik::getLargestSeqIdPath(path("bucket"), cache), path("bucket.300"));
}

} // namespace
