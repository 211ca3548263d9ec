#include <Snapshot/platform/linux/snapshot-info.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "perenna-client/cache/kv_service.h"
#include "records/snapshot_image_names.h"
#include "records/snapshot_info.h"
#include "utility/control_utility.h"

namespace {

Json::Value parsed(const std::string& text)
{
    Json::Value value;
    std::istringstream in(text);
    in >> value;
    return value;
}

DiskInterval interval(const std::string& path)
{
    DiskInterval interval;
    interval.path = path;
    interval.volume_name = "vol-" + path;
    interval.snapshot_id = "snap-" + path;
    interval.source_start = 1048576;
    interval.source_end = 2097152;
    interval.destination_start = 1048576;
    interval.destination_end = 2097152;
    interval.type = 1;
    return interval;
}

SnapshotInfo fullRecord()
{
    SnapshotInfo record;
    record.id = 9007199254740993ULL;
    record.version_uuid = "ver-1";
    record.data_uuid = "data-1";
    record.main_account_id = "42";
    record.device_identifier = "dev-1";
    record.create_time = 1700000000;
    record.error = -4;
    record.status = "complete";
    record.enable_app_aware = true;
    record.agent_version = "0818";
    DiskImage disk;
    disk.disk_number = 1;
    disk.is_mbr = true;
    disk.size = 10737418240ULL;
    disk.image_name = "D(abc).img";
    disk.device_name = "/dev/sda";
    disk.need_upload = true;
    disk.intervals = {interval("/dev/sda1"), interval("/dev/sda2")};
    record.disk_images.push_back(disk);
    BaseImageInfo base;
    base.object_id = 77;
    base.base_version_uuid = "ver-0";
    base.image_path = "42/dev-1/data-1/D(abc).img";
    base.base_snapshot_id = 3;
    base.full_backup = true;
    record.base_images["D(abc).img"] = base;
    ImageLengthInfo length;
    length.image_name = "D(abc).img";
    length.length = 10737418240ULL;
    length.original_used_length = 4096;
    record.device_spec.images.push_back(length);
    record.device_spec.os_name = "Debian";
    record.mssql_info = parsed(R"({"databases": [{"name": "db1", "size": 12}]})");
    record.mssql_meta = parsed(R"({"meta": true})");
    return record;
}

void expectSameRecord(const SnapshotInfo& actual, const SnapshotInfo& expected)
{
    EXPECT_EQ(actual.id, expected.id);
    EXPECT_EQ(actual.version_uuid, expected.version_uuid);
    EXPECT_EQ(actual.data_uuid, expected.data_uuid);
    EXPECT_EQ(actual.main_account_id, expected.main_account_id);
    EXPECT_EQ(actual.device_identifier, expected.device_identifier);
    EXPECT_EQ(actual.create_time, expected.create_time);
    EXPECT_EQ(actual.error, expected.error);
    EXPECT_EQ(actual.status, expected.status);
    EXPECT_EQ(actual.enable_app_aware, expected.enable_app_aware);
    EXPECT_EQ(actual.agent_version, expected.agent_version);
    EXPECT_EQ(actual.disk_images, expected.disk_images);
    EXPECT_EQ(actual.mssql_info, expected.mssql_info);
    EXPECT_EQ(actual.oracle_info, expected.oracle_info);
    EXPECT_EQ(actual.mssql_meta, expected.mssql_meta);
    EXPECT_EQ(actual.oracle_meta, expected.oracle_meta);
    EXPECT_EQ(actual.toJson(), expected.toJson());
}

TEST(SnapshotRecordAny, RoundTripKeepsEveryMemberWithObjectAndNullDatabaseMembers)
{
    const SnapshotInfo record = fullRecord();
    const google::protobuf::Any any = SnapshotInfo::toAny(record);
    os_linux::SnapshotInfo message;
    ASSERT_TRUE(any.UnpackTo(&message));
    EXPECT_EQ(message.id(), record.id);
    EXPECT_EQ(message.oracle_info(), "null");
    EXPECT_EQ(parsed(message.mssql_info()), record.mssql_info);
    EXPECT_EQ(message.agent_version(), "0818");
    EXPECT_EQ(message.data_uuid(), "data-1");
    EXPECT_EQ(message.disk_images_size(), 1);
    EXPECT_EQ(message.disk_images(0).intervals_size(), 2);
    EXPECT_EQ(message.base_images().at("D(abc).img").object_id(), 77u);
    EXPECT_EQ(message.task_id(), 0u);
    EXPECT_EQ(message.snapshot_details_size(), 0);

    const SnapshotInfo back = SnapshotInfo::fromAny(any);
    expectSameRecord(back, record);
    EXPECT_TRUE(back.oracle_info.isNull());
    ASSERT_EQ(back.base_images.count("D(abc).img"), 1u);
    EXPECT_EQ(back.base_images.at("D(abc).img").image_path, "42/dev-1/data-1/D(abc).img");
    EXPECT_EQ(back.device_spec.images.at(0).original_used_length, 4096u);
}

TEST(SnapshotRecordAny, ToolOnlyFieldsAreDroppedAndAForeignPayloadGivesANewRecord)
{
    google::protobuf::Any packed = SnapshotInfo::toAny(fullRecord());
    os_linux::SnapshotInfo message;
    ASSERT_TRUE(packed.UnpackTo(&message));
    message.set_task_id(5);
    message.set_version_id(6);
    message.set_ds_id("ds");
    message.set_task_uuid("task");
    message.set_base_version_id(7);
    message.set_base_snapshot_id(8);
    message.set_cbt_version_count(9);
    message.set_is_cbt(true);
    (*message.mutable_snapshot_details())["x"];
    packed.PackFrom(message);
    const SnapshotInfo back = SnapshotInfo::fromAny(packed);
    expectSameRecord(back, fullRecord());
    // Repacking shows nothing of them survived.
    os_linux::SnapshotInfo again;
    ASSERT_TRUE(SnapshotInfo::toAny(back).UnpackTo(&again));
    EXPECT_EQ(again.task_id(), 0u);
    EXPECT_EQ(again.ds_id(), "");
    EXPECT_EQ(again.base_snapshot_id(), 0u);
    EXPECT_FALSE(again.is_cbt());
    EXPECT_EQ(again.snapshot_details_size(), 0);

    google::protobuf::Any foreign;
    foreign.PackFrom(os_linux::DiskExtent());
    const SnapshotInfo empty = SnapshotInfo::fromAny(foreign);
    expectSameRecord(empty, SnapshotInfo());
}

using SnapshotImageNameTest = palisor::testing::CapturedLogTest<Logger>;

TEST_F(SnapshotImageNameTest, RenameChangesEveryPartUsingTheNormalisedName)
{
    SnapshotInfo record = fullRecord();
    record.device_spec.images[0].image_name = "42/dev-1/data-1/D(abc).img";
    EXPECT_TRUE(updateSnapshotImageName("42/dev-1/data-1/D(abc).img", "42/dev-1/data-1/D(abc)_{1}.img", record));
    EXPECT_EQ(record.base_images.count("D(abc).img"), 0u);
    EXPECT_EQ(record.base_images.at("D(abc)_{1}.img").object_id, 77u);
    EXPECT_EQ(record.device_spec.images[0].image_name, "42/dev-1/data-1/D(abc)_{1}.img");
    EXPECT_EQ(record.disk_images[0].image_name, "D(abc)_{1}.img");
    EXPECT_EQ(record.disk_images[0].intervals, fullRecord().disk_images[0].intervals);
}

TEST_F(SnapshotImageNameTest, FirstPartLackingTheImageFailsAndEarlierChangesStay)
{
    struct Case {
        const char* what;
        void (*prepare)(SnapshotInfo&);
        const char* line;
        const char* renamedBaseKey;
    };
    const Case cases[] = {
        {"empty containers", [](SnapshotInfo& r) { r = SnapshotInfo(); },
         "fail to update base image 'D(abc).img', keys in base images { }", nullptr},
        {"missing in the device spec", [](SnapshotInfo& r) { r.device_spec.images[0].image_name = "other.img"; },
         "fail to update device spec image 'D(abc).img', keys in device spec image other.img", "D(new).img"},
        {"empty device spec", [](SnapshotInfo& r) { r.device_spec.images.clear(); },
         "fail to update device spec image 'D(abc).img', keys in device spec image { }", "D(new).img"},
        {"missing disk image",
         [](SnapshotInfo& r) {
             r.disk_images[0].image_name = "a.img";
             r.disk_images.push_back(r.disk_images[0]);
             r.disk_images[1].image_name = "b.img";
         },
         "fail to update disk image 'D(abc).img', keys in disk image a.img, b.img", "D(new).img"},
        {"missing base image",
         [](SnapshotInfo& r) {
             r.base_images.clear();
             r.base_images["x.img"];
             r.base_images["y.img"];
         },
         "fail to update base image 'D(abc).img', keys in base images x.img, y.img", nullptr},
    };
    for (const auto& row : cases) {
        palisor::testing::CapturedLog<Logger> rowLog;
        SnapshotInfo record = fullRecord();
        row.prepare(record);
        EXPECT_FALSE(updateSnapshotImageName("D(abc).img", "D(new).img", record)) << row.what;
        EXPECT_TRUE(rowLog.contains(row.line)) << row.what << "\n" << rowLog.text();
        if (row.renamedBaseKey != nullptr) {
            EXPECT_EQ(record.base_images.count(row.renamedBaseKey), 1u) << row.what;
        }
    }
}

TEST(SnapshotImageName, ACollidingBaseKeyKeepsTheEntryThatHadIt)
{
    SnapshotInfo record = fullRecord();
    BaseImageInfo existing;
    existing.object_id = 5;
    record.base_images["D(new).img"] = existing;
    EXPECT_TRUE(updateBaseImageName("D(abc).img", "D(new).img", record));
    ASSERT_EQ(record.base_images.size(), 1u);
    EXPECT_EQ(record.base_images.at("D(new).img").object_id, 5u);
    EXPECT_FALSE(updateBaseImageName("D(abc).img", "D(z).img", record));
}

class ImagePathTest : public palisor::testing::CapturedLogTest<Logger> {
protected:
    void SetUp() override
    {
        CapturedLogTest::SetUp();
        store = new Cache::MemoryStore;
        Cache::KVService::getInstance().init(store);
    }
    void TearDown() override { Cache::KVService::getInstance().init(nullptr); }

    Cache::MemoryStore* store = nullptr;
};

TEST_F(ImagePathTest, JoinsAccountDeviceAndDataFallingBackToThisHostsDevice)
{
    SnapshotInfo record;
    record.main_account_id = "42";
    record.data_uuid = "d1";
    store->set("device_uuid", "host-uuid");
    EXPECT_EQ(buildImagePath(record), "42/host-uuid/d1");
    record.device_identifier = "dev-7";
    EXPECT_EQ(buildImagePath(record), "42/dev-7/d1");
}

TEST_F(ImagePathTest, RefusesNamesThatAreNotOnePlainComponent)
{
    store->set("device_uuid", "..");
    for (const char* bad : {"..", "a/b", ""}) {
        SnapshotInfo record;
        record.data_uuid = "d1";
        record.main_account_id = bad;
        record.device_identifier = "dev";
        EXPECT_EQ(buildImagePath(record), "") << "account '" << bad << "'";
        record.main_account_id = "42";
        record.device_identifier = bad;
        EXPECT_EQ(buildImagePath(record), "") << "device '" << bad << "'";
    }
    EXPECT_TRUE(capturedLog.contains("[ERROR]")) << log();
}

TEST_F(ImagePathTest, DeviceIdentifierReadsTheCacheAndReportsAFailedRead)
{
    std::string uuid = "stale";
    EXPECT_FALSE(ControlUtility::getDeviceIdentifier(uuid));
    EXPECT_EQ(uuid, "");
    EXPECT_TRUE(capturedLog.contains("Failed to get device uuid in kv table")) << log();
    store->set("device_uuid", "u-1");
    EXPECT_TRUE(ControlUtility::getDeviceIdentifier(uuid));
    EXPECT_EQ(uuid, "u-1");
}

} // namespace
