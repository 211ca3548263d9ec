/*
 * Checks the two steps that lead from a snapshot's disk images to a device spec. The mapper tests
 * pass image names and a JSON table of earlier objects to the mapper, which stores an entry for
 * each uploaded image in the snapshot's base image map. The collector tests fill that same map by
 * hand and check how it is turned, together with preset host facts, into a spec. The image name is
 * the key that joins the two steps. The collector's callables have to be set before it collects.
 */
#include <Snapshot/platform/linux/base-image-mapper.h>
#include <Snapshot/platform/linux/device-spec-collector.h>

#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <palisor/testing/captured_log.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using CapturedLog = palisor::testing::CapturedLog<agentbackuputils::Logger>;

constexpr const char* kDisk = "5D5E2B8A-1C3F-4E6B-9A7D-2F1E0C3B4A59";
constexpr const char* kVolume = "c530601b-46ec-4f5e-a627-933b096af338";

// Builds a name in the form the mapper parses, so a test can vary one part at a time: nameOf(1)
// gives D(kDisk)O(1048576)V(kVolume)S(1).img.
std::string nameOf(int disk_index, const std::string& volume = kVolume, const std::string& offset = "1048576")
{
    return std::string("D(") + kDisk + ")O(" + offset + ")V(" + volume + ")S(" + std::to_string(disk_index) + ").img";
}

// Adds an image with one interval and returns a pointer into the message, which info still owns,
// so a caller can go on to set the size.
os_linux::DiskImage* addImage(common::SnapshotInfo& info, const std::string& name, bool need_upload = true,
                              const std::string& mount_path = "",
                              os_linux::DiskIntervalType type = os_linux::DISK_INTERVAL_TYPE_SNAPSHOT)
{
    auto* image = info.m_snapshot_info.add_disk_images();
    image->set_image_name(name);
    image->set_need_upload(need_upload);
    auto* interval = image->add_intervals();
    interval->set_mount_path(mount_path);
    interval->set_type(type);
    return image;
}

Json::Value baseObject(uint64_t id, const std::string& version)
{
    Json::Value object;
    object["object_id"] = Json::UInt64(id);
    object["target_version_uuid"] = version;
    object["object_uuid"] = "uuid-" + std::to_string(id);
    return object;
}

// Runs a fresh mapper over info and returns a copy of the entry stored under name. The at() lookup
// needs that entry to exist, even where no base object matched.
os_linux::BaseImage mapped(const Json::Value& objects, common::SnapshotInfo& info, const std::string& name)
{
    std::unique_ptr<Snapshot::BaseImageMapper> mapper(Snapshot::createBaseImageMapper(objects));
    EXPECT_TRUE(mapper->map(info));
    return info.m_snapshot_info.base_images().at(name);
}

TEST(BaseImageMapper, ImagesFindTheirBaseObjectByDiskOffsetAndVolume)
{
    Json::Value objects;
    objects["1234/dev/data/" + nameOf(0)] = baseObject(10, "v10");
    objects["1234/dev/data/" + nameOf(1)] = baseObject(11, "v11");
    objects["not an image name"] = baseObject(99, "v99");
    objects[nameOf(0, kVolume, "2097152")] = baseObject(20, "v20");
    objects[nameOf(0, kVolume, "2097152")]["full_backup"] = true;

    // Two images sharing disk, offset and volume take the object of their own disk index.
    common::SnapshotInfo pair;
    addImage(pair, nameOf(0));
    addImage(pair, nameOf(1));
    addImage(pair, nameOf(3, "other-volume"));
    addImage(pair, nameOf(5, "unneeded"), false);
    EXPECT_EQ(mapped(objects, pair, nameOf(0)).object_id(), 10u);
    const auto second = pair.m_snapshot_info.base_images().at(nameOf(1));
    EXPECT_EQ(second.object_id(), 11u);
    EXPECT_EQ(second.base_version_uuid(), "v11");
    EXPECT_EQ(second.image_path(), "uuid-11");
    EXPECT_FALSE(second.full_backup());
    // An upload without a matching object still gets an entry, with object id 0, while an image
    // that needs no upload gets none. The collector relies on the first half: it fails on an
    // uploaded image that has no entry.
    EXPECT_EQ(pair.m_snapshot_info.base_images().at(nameOf(3, "other-volume")).object_id(), 0u);
    EXPECT_EQ(pair.m_snapshot_info.base_images().count(nameOf(5, "unneeded")), 0u);

    // A lone image whose disk number changed still finds its base object.
    common::SnapshotInfo moved;
    addImage(moved, nameOf(4, kVolume, "2097152"));
    const auto base = mapped(objects, moved, nameOf(4, kVolume, "2097152"));
    EXPECT_EQ(base.object_id(), 20u);
    EXPECT_TRUE(base.full_backup());

    // Null and an empty object both mean an empty table: map() succeeds and the entry has no field
    // set, hence the serialized size of 0.
    for (const Json::Value& none : {Json::Value(), Json::Value(Json::objectValue)}) {
        common::SnapshotInfo info;
        addImage(info, nameOf(0));
        EXPECT_EQ(mapped(none, info, nameOf(0)).ByteSizeLong(), 0u);
    }
}

TEST(BaseImageMapper, OfTheFilesOfOneImageTheOneReopenedLastIsTheBase)
{
    // Byte order puts "_{10}" before "_{9}" and both after the unsequenced name: the sequence decides, as a number.
    const std::string body = nameOf(0).substr(0, nameOf(0).size() - 4);
    Json::Value objects;
    // All three carry the same version uuid, so it cannot settle the choice. Each id equals its
    // sequence, with 1 for the name that has none.
    objects["1234/dev/data/" + body + ".img"] = baseObject(1, "v1");
    objects["1234/dev/data/" + body + "_{10}.img"] = baseObject(10, "v1");
    objects["1234/dev/data/" + body + "_{9}.img"] = baseObject(9, "v1");
    common::SnapshotInfo info;
    addImage(info, nameOf(0));
    EXPECT_EQ(mapped(objects, info, nameOf(0)).object_id(), 10u);

    Json::Value first;
    first["1234/dev/data/" + body + "_{2}.img"] = baseObject(2, "v1");
    first["1234/dev/data/" + body + ".img"] = baseObject(1, "v1");
    common::SnapshotInfo again;
    addImage(again, nameOf(0));
    EXPECT_EQ(mapped(first, again, nameOf(0)).object_id(), 2u);
}

TEST(BaseImageMapper, BadNamesAndBadObjects)
{
    CapturedLog log;
    ASSERT_TRUE(log.ready());
    common::SnapshotInfo info;
    addImage(info, "garbage");
    std::unique_ptr<Snapshot::BaseImageMapper> mapper(Snapshot::createBaseImageMapper({}));
    // One unparsable name makes map() return false, puts the name in the log and leaves the map
    // without entries. Wrongly typed base objects, further down, throw instead.
    EXPECT_FALSE(mapper->map(info));
    EXPECT_TRUE(log.contains("cannot parse image name 'garbage'"));
    EXPECT_TRUE(info.m_snapshot_info.base_images().empty());

    common::SnapshotInfo good;
    addImage(good, nameOf(0));
    Json::Value text_id;
    text_id[nameOf(0)]["object_id"] = "12";
    // setBaseObjects replaces the table, so the same mapper can run again after a failure. The
    // image name is valid now, which leaves the text id "12" as the cause of the throw.
    mapper->setBaseObjects(text_id);
    EXPECT_ANY_THROW(mapper->map(good));
    mapper->setBaseObjects(Json::Value(Json::arrayValue));
    EXPECT_ANY_THROW(mapper->map(good));
}

// What the length getter was given: the base snapshot id, and the id inside the base snapshot
// record. Equal values show that the record was looked up; a record id of 0 shows one left blank.
struct LengthCall {
    int64_t base_id;
    uint64_t base_record_id;
};

// A collector with fixed host facts whose length getter records its calls.
class Collector : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(_log.ready());
        _collector.setSystemMbr(true);
        _collector.setCpuNumber(6);
        _collector.setMemorySize(3000);
        VolumeInfo volume;
        volume.device_name = "/dev/sda1";
        volume.is_mbr = true;
        volume.length = 4096;
        _collector.setDiskLayout({{0, {volume}}, {1, {volume, volume}}});
        VolumeGroup group;
        group.vg_name = "vg0";
        _collector.setVolumeGroupList({group});
        _collector.setBootableVerifier([](const std::string& path) { return path == "/"; });
        // Copies the disk size to the image length, so a length in the spec shows which image it
        // came from: 300 is the third one.
        _collector.setImageLengthGetter([this](int64_t id, const os_linux::DiskImage& disk, const common::SnapshotInfo&,
                                               os_linux::Image& image, const common::SnapshotInfo& base) {
            _calls.push_back({id, base.m_snapshot_info.id()});
            image.set_length(disk.size());
            return 0;
        });
        // Id 7 plays a snapshot that cannot be found. For other ids the record receives the
        // requested id, which the length getter then writes down.
        _collector.setSnapshotGetter([](int64_t id, common::SnapshotInfo& info) {
            if (id == 7) {
                return -1;
            }
            info.m_snapshot_info.set_id(static_cast<uint64_t>(id));
            return 0;
        });
        _info.m_snapshot_info.set_main_account_id("acct");
        _info.m_snapshot_info.set_device_identifier("dev");
        _info.m_snapshot_info.set_data_uuid("data");
    }

    void baseFor(const std::string& name, int64_t id)
    {
        (*_info.m_snapshot_info.mutable_base_images())[name].set_base_snapshot_id(id);
    }

    CapturedLog _log;
    Snapshot::DeviceSpecCollector _collector;
    common::SnapshotInfo _info;
    std::vector<LengthCall> _calls;
    os_linux::DeviceSpec _spec;
};

TEST_F(Collector, FillsHostFactsLayoutGroupsAndOneImagePerUpload)
{
    addImage(_info, nameOf(0), true, "/", os_linux::DISK_INTERVAL_TYPE_SNAPSHOT)->set_size(100);
    addImage(_info, nameOf(1), true, "/data")->set_size(200);
    addImage(_info, nameOf(2), true, "/home")->set_size(300);
    // This image has no base entry, so collect() succeeds only if it passes over images without
    // upload before it looks for their base.
    addImage(_info, nameOf(3), false, "/")->set_size(400);
    baseFor(nameOf(0), -1);
    baseFor(nameOf(1), 5);
    baseFor(nameOf(2), 7);
    ASSERT_EQ(_collector.collect(_info, _spec, 0), 0);
    EXPECT_EQ(_spec.os_name(), agentbackuputils::DeviceInfo::getInstance().getOsVersion());
    EXPECT_TRUE(_spec.is_system_mbr());
    EXPECT_EQ(_spec.cpu_number(), 6);
    EXPECT_EQ(_spec.memory_size(), 3000);
    EXPECT_TRUE(_spec.is_bootable());
    ASSERT_EQ(_spec.disk_layout().size(), 2u);
    EXPECT_EQ(_spec.disk_layout().at("1").volumes_size(), 2);
    EXPECT_EQ(_spec.disk_layout().at("0").volumes(0).device_name(), "/dev/sda1");
    EXPECT_FALSE(_spec.disk_layout().at("0").volumes(0).is_mbr());
    ASSERT_EQ(_spec.volume_groups_size(), 1);
    EXPECT_EQ(_spec.volume_groups(0).name(), "vg0");
    ASSERT_EQ(_spec.images_size(), 3);
    EXPECT_EQ(_spec.images(0).image_name(), "acct/dev/data/" + nameOf(0));
    EXPECT_EQ(_spec.images(2).length(), 300u);
    // -1 is not looked up; id 7 cannot be found and is measured without a base.
    ASSERT_EQ(_calls.size(), 3u);
    EXPECT_EQ(_calls[0].base_id, -1);
    EXPECT_EQ(_calls[0].base_record_id, 0u);
    EXPECT_EQ(_calls[1].base_id, 5);
    EXPECT_EQ(_calls[1].base_record_id, 5u);
    EXPECT_EQ(_calls[2].base_id, -1);
    EXPECT_TRUE(_log.contains("Failed to get snapshot info of snapshot id: 7"));
}

TEST_F(Collector, BootableOnlyWhenTheRootVolumeIsRead)
{
    for (const auto type : {os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP, os_linux::DISK_INTERVAL_TYPE_SKIP}) {
        common::SnapshotInfo info;
        addImage(info, nameOf(0), true, "/", type);
        baseFor(nameOf(0), -1);
        (*info.m_snapshot_info.mutable_base_images()) = _info.m_snapshot_info.base_images();
        os_linux::DeviceSpec spec;
        // Starts from true to tell a collector that writes false from one that leaves the field
        // alone.
        spec.set_is_bootable(true);
        ASSERT_EQ(_collector.collect(info, spec, 0), 0);
        EXPECT_FALSE(spec.is_bootable());
    }
    common::SnapshotInfo none;
    os_linux::DeviceSpec spec;
    ASSERT_EQ(_collector.collect(none, spec, 0), 0);
    EXPECT_EQ(spec.images_size(), 0);
    EXPECT_FALSE(spec.is_bootable());
}

TEST_F(Collector, MissingBaseImageAndMissingCallables)
{
    addImage(_info, nameOf(0), true, "/data");
    addImage(_info, nameOf(1), true, "/home");
    baseFor(nameOf(0), -1);
    // Only the first image has a base entry. It is already in the spec when the second one fails,
    // so a return of -1 can leave a partly filled spec behind.
    EXPECT_EQ(_collector.collect(_info, _spec, 0), -1);
    EXPECT_EQ(_spec.images_size(), 1);
    EXPECT_TRUE(_log.contains("Failed to find base image of image name: acct/dev/data/" + nameOf(1)));

    // With no callables set, collect() stops before it writes to the spec, hence the serialized
    // size of 0.
    Snapshot::DeviceSpecCollector bare;
    os_linux::DeviceSpec untouched;
    EXPECT_EQ(bare.collect(_info, untouched, 0), -1);
    EXPECT_EQ(untouched.ByteSizeLong(), 0u);
    EXPECT_TRUE(_log.contains("missing dependency"));
}

} // namespace
