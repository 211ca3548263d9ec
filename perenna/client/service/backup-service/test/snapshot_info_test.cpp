#include <Snapshot/platform/linux/snapshot-info.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "records/json_text.h"
#include "records/snapshot_info.h"

namespace {

const std::string kDefaultDeviceSpec =
    R"({"cpu_number":0,"disk_layout":null,"is_bootable":false,"is_system_mbr":false,"is_volume":false,)"
    R"("memory_size":0,"os_name":"","raid_list":[],"snapshot_start_time":"0","tarn_space_list":[],)"
    R"("volume_groups":[]})";

DiskInterval interval(const std::string& volume, uint64_t start)
{
    DiskInterval result;
    result.device_name = "/dev/sda1";
    result.mount_path = "/";
    result.file_system = "ext4";
    result.volume_name = volume;
    result.snapshot_id = "snap";
    result.mount_paths = {"/", "/srv"};
    result.disk_start = start;
    result.disk_end = start + 4096;
    result.source_end = 4096;
    result.destination_start = start;
    result.destination_end = start + 4096;
    result.snapshot_create_time = 1700000001;
    result.snapshot_time_offset = -3600;
    result.type = 1;
    result.is_system = true;
    return result;
}

SnapshotInfo twoDiskRecord()
{
    SnapshotInfo info;
    info.agent_version = "2.1.0";
    info.data_uuid = "data-1";
    info.device_identifier = "dev-1";
    info.enable_app_aware = true;
    DiskImage first;
    first.disk_number = 0;
    first.is_mbr = true;
    first.size = 8192;
    first.image_name = "img0";
    first.device_name = "/dev/sda";
    first.intervals = {interval("vol-a", 1048576)};
    DiskImage second = first;
    second.disk_number = 1;
    second.is_mbr = false;
    second.image_name = "img1";
    second.device_name = "/dev/sdb";
    second.need_upload = false;
    second.intervals = {interval("vol-b", 0)};
    info.disk_images = {first, second};
    info.base_images["img0"].object_id = 11;
    info.base_images["img0"].base_version_uuid = "bv";
    info.device_spec.cpu_number = 4;
    info.device_spec.memory_size = 2048;
    info.device_spec.snapshot_start_time = 1700000000;
    info.device_spec.os_name = "Debian 12";
    ImageLengthInfo image;
    image.image_name = "img0";
    image.length = 10737418240ULL;
    image.used_length = 5;
    info.device_spec.images = {image};
    VolumeInfo volume;
    volume.device_name = "/dev/sdb1";
    volume.disk_number = 1;
    volume.partition_number = 1;
    volume.offset = 1048576;
    volume.length = 4096;
    info.device_spec.disk_layout[1] = {volume};
    info.mssql_meta["db"] = "m";
    return info;
}

TEST(SnapshotInfoDocuments, DefaultRecordGoldenDocuments)
{
    const SnapshotInfo info;
    EXPECT_EQ(info.toJson(), R"({"agent_version":"","base_images":null,"data_uuid":"","device_identifier":"",)"
                             R"("device_spec":)" +
                                 kDefaultDeviceSpec +
                                 R"(,"disk_images":null,"enable_app_aware":false,"mssql_meta":"null",)"
                                 R"("oracle_meta":"null"})"
                                 "\n");
    EXPECT_EQ(jsonToString(info.toDeviceSpecJson()), R"({"agent_version":"","base_images":null,"device_spec":)" +
                                                         kDefaultDeviceSpec + R"(,"disk_images":null})");
    EXPECT_EQ(jsonToString(DeviceSpec().toJson()), kDefaultDeviceSpec);
}

TEST(SnapshotInfoDocuments, TwoDiskRecordGoldenDocuments)
{
    const std::string intervalA =
        R"({"alias_name":"","destination_end":"1052672","destination_start":"1048576","device_name":"/dev/sda1",)"
        R"("disk_end":"1052672","disk_start":"1048576","file_hash":"","file_system":"ext4","is_primary_partition":)"
        R"(false,"is_system":true,"is_system_drive":false,"mount_path":"/","mount_paths":["/","/srv"],"path":"",)"
        R"("snapshot_create_time":"1700000001","snapshot_id":"snap","snapshot_time_offset":-3600,"source_end":)"
        R"("4096","source_start":"0","type":1,"volume_name":"vol-a"})";
    const std::string intervalB =
        R"({"alias_name":"","destination_end":"4096","destination_start":"0","device_name":"/dev/sda1",)"
        R"("disk_end":"4096","disk_start":"0","file_hash":"","file_system":"ext4","is_primary_partition":)"
        R"(false,"is_system":true,"is_system_drive":false,"mount_path":"/","mount_paths":["/","/srv"],"path":"",)"
        R"("snapshot_create_time":"1700000001","snapshot_id":"snap","snapshot_time_offset":-3600,"source_end":)"
        R"("4096","source_start":"0","type":1,"volume_name":"vol-b"})";
    const std::string deviceSpec =
        R"({"cpu_number":4,"disk_layout":{"1":[)" +
        jsonToString(twoDiskRecord().device_spec.disk_layout[1][0].toJson()) +
        R"(]},"images":[{"changed_length":"0","excluded_length":"0","image_name":"img0","length":"10737418240",)"
        R"("original_used_length":"0","transfer_length":"0","transfer_length_4k":"0","used_length":"5"}],)"
        R"("is_bootable":false,"is_system_mbr":false,"is_volume":false,"memory_size":2048,"os_name":"Debian 12",)"
        R"("raid_list":[],"snapshot_start_time":"1700000000","tarn_space_list":[],"volume_groups":[]})";
    const std::string diskImages =
        R"([{"device_name":"/dev/sda","disk_layout":"MBR","disk_number":"0","image_name":"img0","intervals":[)" +
        intervalA +
        R"(],"need_upload":true,"size":8192},{"device_name":"/dev/sdb","disk_layout":"GPT","disk_number":"1",)"
        R"("image_name":"img1","intervals":[)" +
        intervalB + R"(],"need_upload":false,"size":8192}])";
    const std::string baseImages =
        R"({"img0":{"base_snapshot_id":-1,"base_version_uuid":"bv","full_backup":false,"image_path":"",)"
        R"("object_id":11}})";
    const SnapshotInfo info = twoDiskRecord();
    EXPECT_EQ(info.toJson(), R"({"agent_version":"2.1.0","base_images":)" + baseImages +
                                 R"(,"data_uuid":"data-1","device_identifier":"dev-1","device_spec":)" + deviceSpec +
                                 R"(,"disk_images":)" + diskImages +
                                 R"(,"enable_app_aware":true,"mssql_meta":"{\"db\":\"m\"}","oracle_meta":"null"})"
                                 "\n");
    EXPECT_EQ(jsonToString(info.toDeviceSpecJson()), R"({"agent_version":"2.1.0","base_images":)" + baseImages +
                                                         R"(,"device_spec":)" + deviceSpec + R"(,"disk_images":)" +
                                                         diskImages + "}");
}

TEST(SnapshotInfoDocuments, RoundTripKeepsImagesWithIntervalsOnly)
{
    SnapshotInfo written = twoDiskRecord();
    written.disk_images[0].cache_cbt = true;
    DiskImage bare;
    bare.image_name = "no-intervals";
    written.disk_images.push_back(bare);

    SnapshotInfo read;
    read.fromJson(written.toJson());
    ASSERT_EQ(read.disk_images.size(), 2U);
    EXPECT_FALSE(read.disk_images[0].cache_cbt);
    read.disk_images[0].cache_cbt = true;
    written.disk_images.pop_back();
    EXPECT_EQ(read.disk_images, written.disk_images);
    EXPECT_EQ(read.toJson(), written.toJson());
    EXPECT_EQ(read.mssql_meta["db"], "m");
    EXPECT_TRUE(read.oracle_meta.isNull());
}

TEST(SnapshotInfoDocuments, ReadingRulesForMissingAndOddMembers)
{
    SnapshotInfo info;
    info.base_images["kept"].image_path = "k";
    info.device_identifier = "old-dev";
    info.mssql_meta = "previous";
    info.fromJson(R"({"disk_images":[{"disk_number":7,"disk_layout":"mbr","intervals":[{}]},)"
                  R"({"disk_number":"3","disk_layout":"MBR","need_upload":false,"size":5,"intervals":[]}],)"
                  R"("base_images":{"new":{}},"oracle_meta":"not json"})");
    ASSERT_EQ(info.disk_images.size(), 2U);
    EXPECT_EQ(info.disk_images[0].disk_number, 7);
    EXPECT_FALSE(info.disk_images[0].is_mbr);
    EXPECT_TRUE(info.disk_images[0].need_upload);
    EXPECT_EQ(info.disk_images[0].size, 0U);
    EXPECT_EQ(info.disk_images[1].disk_number, 3);
    EXPECT_TRUE(info.disk_images[1].is_mbr);
    EXPECT_FALSE(info.disk_images[1].need_upload);
    EXPECT_EQ(info.base_images.size(), 2U);
    EXPECT_EQ(info.base_images["kept"].image_path, "k");
    EXPECT_EQ(info.base_images["new"].base_snapshot_id, 0);
    EXPECT_EQ(info.device_identifier, "old-dev");
    EXPECT_EQ(info.mssql_meta, "previous");
    EXPECT_TRUE(info.oracle_meta.isNull());
}

TEST(SnapshotInfoDocuments, EmptyTextEmptiesOnlyTheAlwaysReadMembers)
{
    SnapshotInfo info = twoDiskRecord();
    const DeviceSpec spec = info.device_spec;
    info.fromJson("");
    EXPECT_TRUE(info.disk_images.empty());
    EXPECT_EQ(info.agent_version, "");
    EXPECT_FALSE(info.enable_app_aware);
    EXPECT_EQ(info.data_uuid, "data-1");
    EXPECT_EQ(info.base_images.size(), 1U);
    EXPECT_EQ(jsonToString(info.device_spec.toJson()), jsonToString(spec.toJson()));
    EXPECT_EQ(info.mssql_meta["db"], "m");
}

TEST(SnapshotInfoDocuments, WrongKindsRaiseTheLibraryError)
{
    SnapshotInfo info;
    EXPECT_THROW(info.fromJson("[1]"), Json::LogicError);
    EXPECT_THROW(info.fromJson(R"({"agent_version":{}})"), Json::LogicError);
    EXPECT_THROW(info.fromJson(R"({"enable_app_aware":"yes"})"), Json::LogicError);
    EXPECT_THROW(info.fromJson(R"({"disk_images":[1]})"), Json::LogicError);
    EXPECT_THROW(info.fromJson(R"({"disk_images":[{"intervals":[2]}]})"), Json::LogicError);
}

TEST(SnapshotInfoDocuments, LookupsByVolumeNameTakeTheFirstMatch)
{
    SnapshotInfo info = twoDiskRecord();
    info.disk_images[1].intervals.push_back(interval("vol-a", 99));
    int disk = -5;
    DiskInterval found;
    ASSERT_TRUE(info.getDiskIntervalByVolumeName("vol-a", disk, found));
    EXPECT_EQ(disk, 0);
    EXPECT_EQ(found.disk_start, 1048576U);
    EXPECT_EQ(info.getImageNameByVolumeName("vol-b"), "img1");
    EXPECT_FALSE(info.getDiskIntervalByVolumeName("vol-z", disk, found));
    EXPECT_EQ(disk, 0);
    EXPECT_EQ(info.getImageNameByVolumeName("vol-z"), "");
}

// The tool's answer read into the service's record and handed back gives the tool the same members.
TEST(SnapshotInfoDocuments, ToolAnswerRoundTripsThroughTheServiceRecord)
{
    os_linux::SnapshotInfo answer;
    answer.set_data_uuid("data-1");
    answer.set_device_identifier("dev-9");
    answer.set_enable_app_aware(true);
    answer.set_agent_version("2.1.0");
    auto* image = answer.add_disk_images();
    image->set_disk_number(2);
    image->set_disk_layout("MBR");
    image->set_size(512);
    image->set_image_name("img0");
    image->set_need_upload(true);
    image->set_device_name("/dev/sda");
    auto* span = image->add_intervals();
    span->set_device_name("/dev/sda1");
    span->set_volume_name("vol-a");
    span->set_disk_start(1048576);
    span->set_disk_end(2097152);
    span->set_type(os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    span->set_is_system_drive(true);
    span->add_mount_paths("/");
    span->set_snapshot_create_time(1700000001);
    span->set_snapshot_time_offset(-60);
    auto& base = (*answer.mutable_base_images())["img0"];
    base.set_object_id(11);
    base.set_base_snapshot_id(6);
    base.set_full_backup(true);
    auto* spec = answer.mutable_device_spec();
    spec->set_is_bootable(true);
    spec->set_cpu_number(4);
    spec->set_memory_size(2048);
    spec->set_snapshot_start_time(1700000000000ULL);
    spec->set_os_name("Debian 12");
    auto* length = spec->add_images();
    length->set_image_name("img0");
    length->set_length(10737418240ULL);
    length->set_transfer_length_4k(7);
    auto* volume = (*spec->mutable_disk_layout())["0"].add_volumes();
    volume->set_device_name("/dev/sda1");
    volume->set_offset(1048576);
    volume->set_length(4096);
    volume->set_partition_number(1);
    volume->set_attribute(8);
    auto* group = spec->add_volume_groups();
    group->set_name("vg0");
    group->set_total_size(4096);

    common::SnapshotInfo toolSide;
    toolSide.m_snapshot_info = answer;
    SnapshotInfo record;
    record.fromJson(toolSide.toString());
    record.device_spec.raid_list.emplace_back();
    record.device_spec.tarn_space_list.emplace_back();

    common::SnapshotInfo back;
    back.fromString(record.toJson());
    os_linux::SnapshotInfo listed = back.m_snapshot_info;
    listed.clear_mssql_meta();
    listed.clear_oracle_meta();
    std::string difference;
    google::protobuf::util::MessageDifferencer differencer;
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(answer, listed)) << difference;
}

TEST(DeviceSpecRecord, ReadingRules)
{
    DeviceSpec spec = twoDiskRecord().device_spec;
    const std::string before = jsonToString(spec.toJson());
    for (const char* unchanged : {"null", "{}", "[]"}) {
        spec.fromJson(parseJson(unchanged));
        EXPECT_EQ(jsonToString(spec.toJson()), before) << unchanged;
    }
    spec.raid_list.emplace_back();
    spec.fromJson(parseJson(R"({"os_name":"x","snapshot_start_time":"123abc","disk_layout":{"0":[],"1":[{}]}})"));
    EXPECT_TRUE(spec.images.empty());
    EXPECT_TRUE(spec.raid_list.empty());
    EXPECT_EQ(spec.snapshot_start_time, 123U);
    ASSERT_EQ(spec.disk_layout.size(), 1U);
    EXPECT_EQ(spec.disk_layout.count(1), 1U);

    spec.fromJson(
        parseJson(R"({"snapshot_start_time":42,"images":[{"image_name":"i","length":"x12","used_length":"9"}]})"));
    EXPECT_EQ(spec.snapshot_start_time, 42U);
    ASSERT_EQ(spec.images.size(), 1U);
    EXPECT_EQ(spec.images[0].length, 0U);
    EXPECT_EQ(spec.images[0].used_length, 9U);
    EXPECT_TRUE(spec.disk_layout.empty());
    EXPECT_THROW(spec.fromJson(Json::Value("text")), Json::LogicError);
}

TEST(DeviceSpecRecord, EqualLayoutsGiveEqualTexts)
{
    VolumeInfo a;
    a.device_name = "/dev/sda1";
    VolumeInfo b;
    b.device_name = "/dev/sdb1";
    DeviceSpec first;
    first.disk_layout[0] = {a};
    first.disk_layout[10] = {b};
    DeviceSpec second;
    second.disk_layout[10] = {b};
    second.disk_layout[0] = {a};
    EXPECT_EQ(jsonToString(first.toJson()["disk_layout"]), jsonToString(second.toJson()["disk_layout"]));
}

TEST(DeviceSpecRecord, FilesReportFailures)
{
    const auto dir = std::filesystem::temp_directory_path() / ("device-spec-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const DeviceSpec written = twoDiskRecord().device_spec;
    ASSERT_EQ(written.saveToFile((dir / "spec.json").string()), 0);
    DeviceSpec read;
    ASSERT_EQ(read.loadFromFile((dir / "spec.json").string()), 0);
    EXPECT_EQ(jsonToString(read.toJson()), jsonToString(written.toJson()));

    EXPECT_EQ(written.saveToFile((dir / "missing" / "spec.json").string()), -1);
    EXPECT_EQ(read.loadFromFile((dir / "missing.json").string()), -1);
    std::ofstream(dir / "broken.json") << "{\"os_name\": ";
    EXPECT_EQ(read.loadFromFile((dir / "broken.json").string()), -1);
    EXPECT_EQ(jsonToString(read.toJson()), jsonToString(written.toJson()));
    std::filesystem::remove_all(dir);
}

TEST(DiskIntervalRecord, RoundTripAndReadingRules)
{
    const DiskInterval written = interval("vol-a", 4096);
    DiskInterval read;
    read.fromJson(written.toJson());
    EXPECT_EQ(read, written);
    EXPECT_TRUE(DiskInterval().toJson()["mount_paths"].isArray());

    DiskInterval bases;
    bases.mount_paths = {"/kept"};
    bases.fromJson(parseJson(R"({"disk_start":"0x10","disk_end":"010","source_end":"99999999999999999999999"})"));
    EXPECT_EQ(bases.disk_start, 16U);
    EXPECT_EQ(bases.disk_end, 8U);
    EXPECT_EQ(bases.source_end, UINT64_MAX);
    EXPECT_EQ(bases.mount_paths, std::vector<std::string>{"/kept"});
}

TEST(DiskImageRecord, StandaloneForm)
{
    DiskImage image;
    image.fromJson(parseJson(R"({"disk_number":"4","is_mbr":true,"disk_layout":"GPT","size":9,"intervals":[{}]})"));
    EXPECT_EQ(image.disk_number, 4);
    EXPECT_FALSE(image.is_mbr);
    EXPECT_FALSE(image.need_upload);
    EXPECT_EQ(image.intervals.size(), 1U);
    DiskImage again;
    again.fromJson(image.toJson());
    EXPECT_EQ(again, image);
    EXPECT_FALSE(DiskImage().toJson().isMember("intervals"));
    EXPECT_THROW(image.fromJson(parseJson(R"({"disk_number":"x"})")), std::invalid_argument);
    EXPECT_THROW(image.fromJson(parseJson(R"({"disk_number":"99999999999"})")), std::out_of_range);
}

} // namespace
