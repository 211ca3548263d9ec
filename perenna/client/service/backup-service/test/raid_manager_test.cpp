#include <gtest/gtest.h>

#include <filesystem>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/file_io.h"
#include "palisor/testing/isolation.h"
#include "palisor/testing/temp_dir.h"
#include "platform/linux/raid-manager.h"
#include "records/json_text.h"

namespace fs = std::filesystem;
using palisor::testing::writeFile;

namespace {

void addMember(int array, const std::string& name, const std::string& slot)
{
    const std::string dir = "/sys/block/md" + std::to_string(array) + "/md/dev-" + name;
    fs::create_directories(dir);
    writeFile(dir + "/slot", slot);
}

std::vector<std::pair<std::string, int>> members(const std::vector<RaidDevice>& devices)
{
    std::vector<std::pair<std::string, int>> out;
    for (const RaidDevice& device : devices) {
        out.emplace_back(device.path, device.slot);
    }
    return out;
}

TEST(RaidManager, ReadsMembersAndSlotsFromSysfs)
{
    palisor::testing::runInPrivateMounts({"/sys/block"}, [] {
        addMember(127, "sdb1", "1\n");
        addMember(127, "sda1", "0\n");
        addMember(127, "sdc1", "none\n");
        addMember(127, "cciss!c0d0p1", "12 extra");
        addMember(127, "sdd1", "faulty\n");
        std::vector<RaidDevice> devices{{"/dev/stale", 9}};
        ASSERT_EQ(RaidManager::fillDevices(127, devices), 0);
        EXPECT_EQ(
            members(devices),
            (std::vector<std::pair<std::string, int>>{
                {"/dev/cciss!c0d0p1", 12}, {"/dev/sda1", 0}, {"/dev/sdb1", 1}, {"/dev/sdc1", -1}, {"/dev/sdd1", 0}}));

        // A member without a slot file stops the array; the members before it stay.
        fs::remove("/sys/block/md127/md/dev-sdb1/slot");
        EXPECT_EQ(RaidManager::fillDevices(127, devices), -1);
        EXPECT_EQ(devices.size(), 2u);
        EXPECT_EQ(RaidManager::fillDevices(3, devices), -1);
        EXPECT_TRUE(devices.empty());
    });
}

TEST(RaidManager, ScanSkipsArraysThatCannotBeReadAndFailsWithoutAny)
{
    const palisor::testing::TempDir logDir;
    palisor::testing::runInPrivateMounts({"/sys/block", "/dev"}, [&] {
        palisor::testing::CapturedLog<Logger> log(logDir / "log.txt", "DEFAULT");
        ASSERT_TRUE(log.ready());
        RaidManager manager;
        EXPECT_EQ(manager.scan(), -1);
        EXPECT_TRUE(log.contains("[ERROR]") && log.contains("glob failed, ret 3"));

        addMember(0, "sda1", "0");
        addMember(5, "sdb1", "0");
        fs::create_directories("/sys/block/md_d0");
        // md5's node answers no md request; md0 has none.
        writeFile("/dev/md5", "");
        EXPECT_EQ(manager.scan(), 0);
        EXPECT_EQ(manager.toJson(), Json::Value(Json::arrayValue));
        EXPECT_TRUE(log.contains("Failed to parse raid path /sys/block/md_d0, partition on md?"));
        EXPECT_TRUE(log.contains("open raid failed. id:0"));
        EXPECT_TRUE(log.contains("ioctl failed, raid path: /dev/md5, errno: 25"));
        size_t skipped = 0;
        for (const std::string& line : log.lines()) {
            skipped += line.find("fill raid failed") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(skipped, 2u);
    });
}

TEST(RaidManager, JsonFormAndLookupByDevice)
{
    RaidManager empty;
    EXPECT_EQ(jsonToString(empty.toJson()), "[]");
    empty.fromJson(Json::Value());
    EXPECT_EQ(jsonToString(empty.toJson()), "[]");

    RaidManager manager;
    manager.fromJson(parseJson(R"([{"id":10,"path":"/dev/md10","devices":[{"path":"/dev/sda10","slot":0}]},)"
                               R"({"id":2,"path":"/dev/md2","devices":[{"path":"/dev/sdb1","slot":1}]}])"));
    ASSERT_EQ(manager.toJson().size(), 2u);
    EXPECT_EQ(manager.toJson()[1]["devices"][0]["slot"].asInt(), 1);
    EXPECT_EQ(jsonToString(parseJson(manager.toString())), jsonToString(manager.toJson()));
    EXPECT_NE(manager.toString().find("\n"), std::string::npos);

    RaidInfo found;
    found.id = 99;
    // Members match by substring: /dev/sda1 is found in /dev/sda10.
    EXPECT_TRUE(manager.findRaidByDevice("/dev/sda1", found));
    EXPECT_EQ(found.path, "/dev/md10");
    EXPECT_EQ(manager.getRaidPathByDevice("sdb1"), "/dev/md2");
    RaidInfo untouched;
    untouched.id = 99;
    EXPECT_FALSE(manager.findRaidByDevice("/dev/sdz", untouched));
    EXPECT_EQ(untouched.id, 99);
    EXPECT_EQ(manager.getRaidPathByDevice("/dev/sdz"), "");

    const RaidManager copy(manager);
    manager.clear();
    EXPECT_EQ(copy.toJson().size(), 2u);
    EXPECT_EQ(manager.toJson().size(), 0u);
}

} // namespace
