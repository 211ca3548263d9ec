#include "files/cow-files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <ctime>

#include <gtest/gtest.h>

#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"

namespace zelmsnap {
namespace {

std::vector<char> bytes(std::initializer_list<int> values)
{
    std::vector<char> out;
    for (const int v : values) {
        out.push_back(static_cast<char>(v));
    }
    return out;
}

TEST(CowIndexCompression, OneBitPerSixteenEntriesAndPartialBytesOnlyWhenTheirLastGroupIsSet)
{
    struct Case {
        size_t entries;
        std::vector<size_t> changed;
        std::vector<char> expected;
    };
    const std::vector<Case> cases = {
        {1024, {}, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
        {256, {0}, bytes({1, 0})},
        {256, {16}, bytes({2, 0})},
        {256, {127}, bytes({0x80, 0})},
        {256, {128}, bytes({0, 1})},
        {256, {0, 1, 15, 17}, bytes({3, 0})},
        {1020, {896, 1007}, bytes({0, 0, 0, 0, 0, 0, 0})},
        {1020, {1008}, bytes({0, 0, 0, 0, 0, 0, 0, 0x80})},
        {1000, {999}, bytes({0, 0, 0, 0, 0, 0, 0})},
    };
    for (const auto& c : cases) {
        std::vector<uint64_t> index(c.entries, 0);
        for (const size_t i : c.changed) {
            index[i] = 0x1234;
        }
        EXPECT_EQ(compressCowIndex(index.data(), index.size()), c.expected)
            << c.entries << " entries, first change " << (c.changed.empty() ? 0 : c.changed[0]);
    }
}

TEST(CowBitmapMerge, CutsOrPadsWithChangedBytesThenOrs)
{
    std::vector<char> merged = bytes({1, 2, 3, 4, 5, 6, 7, 8});
    mergeBitmap(merged, bytes({0x10, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(merged, bytes({0x11, 2, 3, 4, 5, 6, 7}));
    mergeBitmap(merged, bytes({0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(merged, bytes({0x11, 2, 3, 4, 5, 6, 7, 0xFF}));
}

TEST(CowFileNames, FoldersNamesAndScripts)
{
    EXPECT_EQ(getSnapshotDataFolder("/"), "/.zelmsnap_data");
    EXPECT_EQ(getSnapshotDataFolder("/mnt/data"), "/mnt/data/.zelmsnap_data");
    // The seconds since the epoch at the call, then the id.
    const int64_t before = ::time(nullptr);
    const std::string name = generateCowName("0f8fad5b-d9cb-469f-a165-70867728950e");
    const int64_t after = ::time(nullptr);
    const size_t cut = name.find('_');
    ASSERT_NE(cut, std::string::npos) << name;
    const std::string seconds = name.substr(0, cut);
    ASSERT_TRUE(!seconds.empty() && seconds.find_first_not_of("0123456789") == std::string::npos) << name;
    EXPECT_GE(std::stoll(seconds), before) << name;
    EXPECT_LE(std::stoll(seconds), after) << name;
    EXPECT_EQ(name.substr(cut), "_0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(getDeviceName("/dev/sdb1"), "sdb1");
    EXPECT_EQ(getDeviceName("sdb1"), "");
    EXPECT_EQ(getBootScriptPath("/dev/sdb1"), "/etc/zelmsnap/dla/reload_sdb1");
    EXPECT_EQ(getBootScriptPath("sdb1"), "/etc/zelmsnap/dla/reload_");
}

TEST(BootScripts, OneLineScriptForPlainBlockDevicesOnly)
{
    palisor::testing::runInPrivateMounts({"/etc/zelmsnap", "/dev"}, [] {
        ASSERT_EQ(::mkdir("/etc/zelmsnap/dla", 0755), 0);
        ASSERT_EQ(::mknod("/dev/sdq1", S_IFBLK | 0600, ::makedev(7, 0)), 0);
        ASSERT_EQ(::mknod("/dev/sdq;reboot", S_IFBLK | 0600, ::makedev(7, 0)), 0);
        palisor::testing::writeFile("/dev/plain", "");
        SnapshotHistory record;
        record.bdev = "/dev/sdq1";
        record.cow_path = "/.zelmsnap_data/1_x";
        record.minor = 3;
        ASSERT_EQ(createBootScript(record, "snapshot"), 0);
        ASSERT_EQ(createBootScript(record, "incremental"), 0);
        EXPECT_EQ(palisor::testing::readFile("/etc/zelmsnap/dla/reload_sdq1"),
                  "kvsctl reload-incremental /dev/sdq1 /.zelmsnap_data/1_x 3\n");
        struct stat st {};
        ASSERT_EQ(::stat("/etc/zelmsnap/dla/reload_sdq1", &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(palisor::testing::namesIn("/etc/zelmsnap/dla"), std::vector<std::string>{"reload_sdq1"});

        for (const std::string bad : {"/dev/sdq;reboot", "/dev/plain", "/dev/missing"}) {
            record.bdev = bad;
            EXPECT_EQ(createBootScript(record, "snapshot"), -22) << bad;
        }
        EXPECT_EQ(palisor::testing::namesIn("/etc/zelmsnap/dla"), std::vector<std::string>{"reload_sdq1"});
        record.bdev = "/dev/sdq1";
        EXPECT_EQ(removeBootScript(record), 0);
        EXPECT_EQ(removeBootScript(record), -1);
    });
}

} // namespace
} // namespace zelmsnap
