// The control operations around backups and device facts: snapshot and interval-file clean-up against a stand-in
// snapshot tool and a scratch data directory, volume sizes on a real ext4 image, and the device update against the
// management service's REST stand-in with a real system database.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <sys/stat.h>

#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/platform/used-context.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "palisor/testing/command.h"
#include "palisor/testing/loop_device.h"
#include "palisor/testing/loopback_management_rest.h"
#include "perenna-client/linux-utils/network.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/sender.h"
#include "perenna-client/utility.h"
#include "records/snapshot_info.h"
#include "support/control_fixture.h"
#include "support/snaptool_stand_in.h"
#include "system-db/stored_device_info.h"
#include "utility/control_utility.h"

namespace fs = std::filesystem;

namespace {

using Rest = palisor::testing::LoopbackManagementRest;
using palisor::testing::writeFile;

DiskInterval interval(int32_t type, const std::string& path, const std::string& snapshotId = "")
{
    DiskInterval value;
    value.type = type;
    value.path = path;
    value.snapshot_id = snapshotId;
    return value;
}

DiskImage image(int32_t number, bool needUpload, std::vector<DiskInterval> intervals)
{
    DiskImage value;
    value.disk_number = number;
    value.image_name = "disk-" + std::to_string(number);
    value.need_upload = needUpload;
    value.intervals = std::move(intervals);
    return value;
}

class ControlUtilityBackupTest : public palisor::testing::ControlFixture {
protected:
    palisor::testing::SnaptoolStandIn snaptool;
};

TEST_F(ControlUtilityBackupTest, MarkedSnapshotsOfEveryImageGoToTheToolInOneRequest)
{
    snaptool.answer("delete_snapshots", "{}");
    SnapshotInfo record;
    record.disk_images = {image(0, true, {interval(1, "", "s-1"), interval(3, "/x", "file-1"), interval(1, "", "s-2")}),
                          image(1, false, {interval(2, "", "disk-1"), interval(1, "", "s-3")})};
    ControlUtility::deleteMarkedSnapshots(record);
    EXPECT_EQ(snaptool.calls(), std::vector<std::string>{"delete_snapshots"});
    Json::Value ids(Json::arrayValue);
    for (const char* id : {"s-1", "s-2", "s-3"}) {
        ids.append(id);
    }
    EXPECT_EQ(snaptool.lastRequest("delete_snapshots")["snapshot_ids"], ids);
}

TEST_F(ControlUtilityBackupTest, IntervalFilesAreRemovedOnlyInsideTheDataDirectoryOfImagesToUpload)
{
    const std::string data = snaptool.dataDir();
    const std::string sibling = data + "-other";
    fs::create_directories(data + "/images");
    fs::create_directories(sibling);
    fs::create_directories(data + "/a-directory");
    const std::string removed = data + "/images/interval.img";
    const std::string kept[] = {
        sibling + "/interval.img",      // a plain prefix match only
        data + "/images/skipped.img",   // an image that needs no upload
        data + "/images/snapshot.img",  // not a file interval
        data + "/images/../escape.img", // a path that is not normalised
    };
    writeFile(removed, "x");
    for (const std::string& path : kept) {
        writeFile(path, "x");
    }
    SnapshotInfo record;
    record.disk_images = {
        image(0, true,
              {interval(3, removed), interval(3, kept[0]), interval(1, kept[2]), interval(3, kept[3]),
               interval(3, data + "/images/gone.img"), interval(3, data + "/a-directory"), interval(3, "")}),
        image(4, false, {interval(3, kept[1])}),
    };
    ControlUtility::removeIntervalFiles(record);

    EXPECT_FALSE(fs::exists(removed));
    for (const std::string& path : kept) {
        EXPECT_TRUE(fs::exists(path)) << path;
    }
    EXPECT_TRUE(fs::exists(data + "/a-directory"));
    EXPECT_TRUE(capturedLog.contains("disk no need to upload, disk index: 4, disk name: disk-4")) << log();
    EXPECT_TRUE(capturedLog.contains("Failed to unlink interval file, just informing, path: " + data +
                                     "/a-directory, errno: " + std::to_string(EISDIR)))
        << log();
    EXPECT_FALSE(capturedLog.contains("gone.img")) << "a file already gone is not reported";
}

TEST_F(ControlUtilityBackupTest, VolumeSizeIsTheUsedFractionOfTheIntervalAndAFailureGivesMinusOne)
{
    constexpr uint64_t kImageSize = 32u << 20;
    const std::string volume = snaptool.dataDir() + "/ext4.img";
    palisor::testing::makeSparseFile(volume, kImageSize);
    palisor::testing::runChecked({"mkfs.ext4", "-q", "-F", "-b", "4096", volume});
    agentbackuputils::UsedContext plain;
    ASSERT_EQ(plain.initialize(volume), 0);

    DiskInterval source = interval(1, volume);
    source.device_name = volume;
    source.source_start = 1u << 20;
    source.source_end = (1u << 20) + kImageSize;
    agentbackuputils::UsedContext used;
    uint64_t usedBytes = 0;
    uint64_t excludedBytes = 77;
    ASSERT_EQ(ControlUtility::calcVolumeBackupSize(source, usedBytes, excludedBytes, used), 0);
    EXPECT_EQ(usedBytes, static_cast<uint64_t>(plain.getMeaningfulPercentage() * kImageSize));
    EXPECT_GT(usedBytes, 0u);
    EXPECT_EQ(excludedBytes, 77u) << "no file is left out without the snapshot driver";
    ASSERT_EQ(used.getBitmapLength(), plain.getBitmapLength());
    EXPECT_EQ(std::vector<uint8_t>(used.getBitmap(), used.getBitmap() + used.getBitmapLength()),
              std::vector<uint8_t>(plain.getBitmap(), plain.getBitmap() + plain.getBitmapLength()));

    // The bitmap library logs through its own logger.
    palisor::testing::CapturedLog<agentbackuputils::Logger> libraryLog;
    ASSERT_TRUE(libraryLog.ready());
    source.path = snaptool.dataDir() + "/no-such-volume";
    EXPECT_EQ(ControlUtility::calcVolumeBackupSize(source, usedBytes, excludedBytes, used), -1);
    EXPECT_TRUE(libraryLog.contains("Failed to initialize used context on '" + source.path + "'"));
}

class DeviceInfoUpdateTest : public palisor::testing::ControlFixture {
protected:
    static constexpr const char* kRoute = "/agent-backup/v1/device/7";

    void SetUp() override
    {
        ControlFixture::SetUp();
        auto sender = std::make_shared<Vyre::Http::CurlSender>(0, std::vector<int64_t>{200});
        sender->setCaFile(rest.caFile());
        const std::string address = "127.0.0.1:" + std::to_string(rest.port());
        Vyre::ApiService::instance().init(Vyre::createRequestService(sender, 0),
                                          ServiceUrls{address, address, address});
        storeConnection();
        agentbackuputils::DeviceInfo::getInstance().initialize();
        rest.setStanding("PATCH", kRoute, Rest::json(Json::Value(Json::objectValue)));
        ASSERT_EQ(SystemDB::addDeviceInfo(StoredDeviceInfo{}), 0);
    }
    void TearDown() override
    {
        Vyre::ApiService::instance().init(nullptr, ServiceUrls{});
        ControlFixture::TearDown();
    }

    // The row as this host is now.
    static StoredDeviceInfo currentRow()
    {
        StoredDeviceInfo row;
        row.ip_address = expectedIp();
        row.device_name = Utility::getHostName();
        row.agent_version = ControlUtility::kAgentVersionNumber;
        row.os_version = agentbackuputils::DeviceInfo::getInstance().getOsVersion();
        row.kernel_version = agentbackuputils::DeviceInfo::getInstance().getKernelVersion();
        row.time_offset = agentbackuputils::getLocalTimeOffset();
        return row;
    }
    static std::string expectedIp()
    {
        const std::vector<std::string> addresses = getIpAddresses();
        for (const std::string& address : addresses) {
            if (getIpVersion(address) == 1) {
                return address;
            }
        }
        return addresses.empty() ? "" : addresses.front();
    }
    static StoredDeviceInfo storedRow()
    {
        StoredDeviceInfo row;
        EXPECT_EQ(SystemDB::getDeviceInfo(row), 0);
        return row;
    }
    std::vector<Json::Value> bodies() const
    {
        std::vector<Json::Value> sent;
        for (const auto& request : rest.requestsTo("PATCH", kRoute)) {
            Json::Value body;
            Json::Reader().parse(request.body, body);
            sent.push_back(body);
        }
        return sent;
    }

    Rest rest;
};

TEST_F(DeviceInfoUpdateTest, OnlyChangedFactsAreSentUnlessForcedAndTheRowFollowsTheServer)
{
    StoredDeviceInfo row = currentRow();
    ASSERT_EQ(SystemDB::updateDeviceInfo(row), 0);
    ControlUtility::updateDeviceInfo(false);
    EXPECT_TRUE(bodies().empty()) << "nothing changed";

    row.device_name = "old-name";
    row.agent_version = "2.0.0-0001";
    ASSERT_EQ(SystemDB::updateDeviceInfo(row), 0);
    ControlUtility::updateDeviceInfo(false);
    ASSERT_EQ(bodies().size(), 1u);
    Json::Value expected;
    expected["device_name"] = Utility::getHostName();
    expected["version_number"] = "2.1.0-0818";
    EXPECT_EQ(bodies().back(), expected);
    const StoredDeviceInfo updated = storedRow();
    EXPECT_EQ(updated.device_name, Utility::getHostName());
    EXPECT_EQ(updated.agent_version, "2.1.0-0818");

    ControlUtility::updateDeviceInfo(true);
    ASSERT_EQ(bodies().size(), 2u);
    expected["os_version"] = row.os_version;
    expected["kernel_version"] = row.kernel_version;
    if (!expectedIp().empty()) {
        expected["private_ip"] = expectedIp();
    }
    EXPECT_EQ(bodies().back(), expected) << "forced: every fact but the time offset";
}

TEST_F(DeviceInfoUpdateTest, AnOffsetChangeRecomputesNextBackupTimesAndAFailedCallKeepsTheRow)
{
    const BackupPlan plan = cachePlan({palisor::testing::planTask("t-10", palisor::testing::dailyAt(10, 0))});
    StoredDeviceInfo row = currentRow();
    row.time_offset += 3600;
    row.device_name = "old-name";
    ASSERT_EQ(SystemDB::updateDeviceInfo(row), 0);

    rest.script("PATCH", kRoute, {Rest::text(400, "{}")});
    ControlUtility::updateDeviceInfo(false);
    ASSERT_EQ(bodies().size(), 1u);
    EXPECT_EQ(bodies()[0]["time_offset"].asInt(), agentbackuputils::getLocalTimeOffset());
    EXPECT_EQ(bodies()[0]["device_name"], Utility::getHostName());
    EXPECT_TRUE(capturedLog.contains("Failed to update device info: [")) << log();
    EXPECT_EQ(storedRow().device_name, "old-name") << "sent again at the next run";
    EXPECT_EQ(storedRow().time_offset, row.time_offset);
    Json::Value record;
    ASSERT_EQ(ControlUtility::getNextBackupInfo(record), 0);
    EXPECT_TRUE(record.isMember("t-10")) << "next backup times recomputed at once";

    ControlUtility::updateDeviceInfo(false);
    EXPECT_EQ(bodies().size(), 2u);
    EXPECT_EQ(storedRow().time_offset, agentbackuputils::getLocalTimeOffset());
    EXPECT_EQ(storedRow().device_name, Utility::getHostName());
}

} // namespace
