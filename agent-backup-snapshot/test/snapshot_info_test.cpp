/*
 * Checks how a snapshot info is turned into JSON text and back, and how volumes are looked up in
 * it. The conversion tests write a record, read it into a second one and compare the messages
 * field by field, with the captured log as a witness that nothing failed on the way. Others cover
 * unreadable text, the removal of empty members, lookups by volume name and the prefix of image
 * names. The helpers build small volumes and intervals, and a shared sample supplies a full
 * record.
 */
#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snapshot-info.h>

#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/utils.h>

#include <palisor/testing/captured_log.h>

#include "support/sample_snapshot_info.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <string>

using google::protobuf::util::MessageDifferencer;

namespace {

// Adds nothing of its own; log(), which the tests compare with expected text, comes from the base
// class.
class SnapshotInfoRecord : public palisor::testing::CapturedLogTest<agentbackuputils::Logger> {};

// The name "A" gives the device "/dev/A" and the volume name "A". The offset is fixed, so the JSON
// test can expect it as a literal.
os_linux::VolumeInfo volume(const std::string& name)
{
    os_linux::VolumeInfo info;
    info.set_device_name("/dev/" + name);
    info.set_volume_name(name);
    info.set_offset(4096);
    return info;
}

// The new interval belongs to `image`, and calls append in order, on which the first-match lookup
// further down depends.
void addInterval(os_linux::DiskImage* image, const std::string& volumeName, const std::string& device)
{
    auto* interval = image->add_intervals();
    interval->set_volume_name(volumeName);
    interval->set_device_name(device);
}

} // namespace

TEST_F(SnapshotInfoRecord, TextFormOfAnEmptyRecord)
{
    common::SnapshotInfo record;
    // `json` is const, so reading a missing key yields null and adds nothing. A null value
    // therefore proves little by itself, which is why isMember is asked as well.
    const Json::Value json = record.toJson();
    // toJson also changes the record: a device spec that was not set exists afterwards.
    EXPECT_TRUE(record.m_snapshot_info.has_device_spec());
    ASSERT_TRUE(json["device_spec"].isObject());
    // The empty lists "images" and "dynamic_volume" are dropped, while an empty disk_layout stays
    // as a null member and disk_images as an array.
    EXPECT_FALSE(json["device_spec"].isMember("images"));
    EXPECT_FALSE(json["device_spec"].isMember("dynamic_volume"));
    EXPECT_TRUE(json["device_spec"].isMember("disk_layout"));
    EXPECT_TRUE(json["device_spec"]["disk_layout"].isNull());
    EXPECT_TRUE(json["disk_images"].isArray());
}

TEST_F(SnapshotInfoRecord, DiskLayoutMapsADiskToItsVolumes)
{
    common::SnapshotInfo record;
    // operator[] on the map creates the entry for disk "0"; the key is text, also in the JSON.
    auto& layout = (*record.m_snapshot_info.mutable_device_spec()->mutable_disk_layout())["0"];
    *layout.add_volumes() = volume("A");
    *layout.add_volumes() = volume("B");

    const Json::Value json = record.toJson();
    const Json::Value& disk = json["device_spec"]["disk_layout"]["0"];
    // The message keeps the volumes in a field of the map's value, but the JSON leaves that level
    // out: the disk's key leads straight to the array.
    ASSERT_TRUE(disk.isArray());
    ASSERT_EQ(disk.size(), 2u);
    EXPECT_EQ(disk[0]["volume_name"].asString(), "A");
    EXPECT_EQ(disk[1]["volume_name"].asString(), "B");
    // The number comes out as a string, which is how protobuf's JSON form writes 64-bit integers.
    EXPECT_EQ(disk[1]["offset"], Json::Value("4096"));

    common::SnapshotInfo back;
    back.fromJson(json);
    const auto& volumes = back.m_snapshot_info.device_spec().disk_layout().at("0").volumes();
    ASSERT_EQ(volumes.size(), 2);
    EXPECT_TRUE(MessageDifferencer::Equals(volumes[0], volume("A")));
    EXPECT_TRUE(MessageDifferencer::Equals(volumes[1], volume("B")));
    // An empty log shows that neither direction reported a failed conversion.
    EXPECT_EQ(log(), "");
}

TEST_F(SnapshotInfoRecord, TextFormKeepsWhatTheWalkerWrites)
{
    common::SnapshotInfo record;
    record.m_snapshot_info = snapshot_test::sampleSnapshotInfo();
    const std::string text = record.toString();
    // The text form has to fit on one line.
    EXPECT_EQ(text.find('\n'), std::string::npos);

    common::SnapshotInfo back;
    back.fromString(text);
    EXPECT_EQ(log(), "");

    // Everything the walker leaves out comes back at its default; the rest survives.
    os_linux::SnapshotInfo expected = snapshot_test::sampleSnapshotInfo();
    // These top-level fields are not written, so the expected record must lose them. They are
    // cleared by name through reflection; a name that the message does not have would give a null
    // descriptor, so the list must follow the message definition.
    for (const auto* clear : {"id", "version_uuid", "main_account_id", "create_time", "error", "status", "task_id",
                              "base_snapshot_id", "cbt_version_count", "is_cbt", "snapshot_details"}) {
        expected.GetReflection()->ClearField(&expected, expected.GetDescriptor()->FindFieldByName(clear));
    }
    // The loop reaches top-level fields only, so the nested ones that are left out are cleared by
    // hand.
    expected.mutable_disk_images(0)->clear_is_mbr();
    expected.mutable_device_spec()->clear_mount_map();
    expected.mutable_device_spec()->clear_unsupported_volumes();
    std::string difference;
    MessageDifferencer differencer;
    // Must be set before Compare, which fills `difference`; the string then explains a failure.
    differencer.ReportDifferencesToString(&difference);
    EXPECT_TRUE(differencer.Compare(back.m_snapshot_info, expected)) << difference;
    EXPECT_EQ(back.m_snapshot_info.id(), 0u);
    EXPECT_EQ(back.m_snapshot_info.status(), "");
    EXPECT_EQ(back.m_snapshot_info.data_uuid(), "data-1");
}

// The record is filled anew before every step, so that an empty result proves that the old content
// was thrown away and not just left unset.
TEST_F(SnapshotInfoRecord, UnreadableTextGivesAnEmptyRecord)
{
    common::SnapshotInfo record;
    record.m_snapshot_info = snapshot_test::sampleSnapshotInfo();
    record.fromString("not json at all");
    EXPECT_TRUE(MessageDifferencer::Equals(record.m_snapshot_info, os_linux::SnapshotInfo()));

    record.m_snapshot_info = snapshot_test::sampleSnapshotInfo();
    // Valid JSON this time, but data_uuid is an array where text belongs. The conversion to the
    // message fails and is logged, and no half-filled record remains.
    record.fromString(R"({"data_uuid": ["wrong"]})");
    EXPECT_TRUE(MessageDifferencer::Equals(record.m_snapshot_info, os_linux::SnapshotInfo()));
    EXPECT_NE(log().find("jsonToProtobuf failed, json: "), std::string::npos);

    record.m_snapshot_info = snapshot_test::sampleSnapshotInfo();
    record.clear();
    EXPECT_TRUE(MessageDifferencer::Equals(record.m_snapshot_info, os_linux::SnapshotInfo()));
}

// The number 1 under "kept" must survive, since only the empty lists may go.
TEST_F(SnapshotInfoRecord, RemoveUnusedMembersDropsOnlyEmptyOnes)
{
    Json::Value json;
    json["device_spec"]["images"] = Json::Value(Json::arrayValue);
    json["device_spec"]["dynamic_volume"] = Json::Value(Json::arrayValue);
    json["device_spec"]["kept"] = 1;
    common::SnapshotInfo::removeUnusedMembers(json);
    EXPECT_EQ(json["device_spec"].getMemberNames(), std::vector<std::string>{"kept"});

    // The first call removed "images", so operator[] creates it again as null and append turns it
    // into an array with one element, which is no longer empty.
    json["device_spec"]["images"].append(1);
    common::SnapshotInfo::removeUnusedMembers(json);
    EXPECT_TRUE(json["device_spec"].isMember("images"));

    // A top-level value that is not an object must be left alone; JsonCpp does not allow looking
    // up a member by name in an array.
    Json::Value notAnObject(Json::arrayValue);
    common::SnapshotInfo::removeUnusedMembers(notAnObject);
    EXPECT_TRUE(notAnObject.empty());
}

// "shared" stands in both images and the first one wins, giving disk -1 and "/dev/vg/lv". An empty
// name is an ordinary key that finds the unnamed interval, and "Shared" finds nothing because case
// counts.
TEST_F(SnapshotInfoRecord, LookupsByVolumeName)
{
    common::SnapshotInfo record;
    auto* first = record.m_snapshot_info.add_disk_images();
    first->set_disk_number(-1);
    first->set_image_name("lvm");
    addInterval(first, "", "/dev/vg/unnamed");
    addInterval(first, "shared", "/dev/vg/lv");
    auto* second = record.m_snapshot_info.add_disk_images();
    second->set_disk_number(2);
    second->set_image_name("sdc");
    addInterval(second, "shared", "/dev/sdc1");
    addInterval(second, "only-here", "/dev/sdc2");

    // `disk` and `device` are the values expected after the call; where nothing is found they
    // repeat the presets, and `image` is empty.
    struct Case {
        const char* name;
        bool found;
        int32_t disk;
        const char* device;
        const char* image;
    };
    const Case cases[] = {
        {"shared", true, -1, "/dev/vg/lv", "lvm"},
        {"", true, -1, "/dev/vg/unnamed", "lvm"},
        {"only-here", true, 2, "/dev/sdc2", "sdc"},
        {"Shared", false, 99, "untouched", ""},
    };
    for (const auto& c : cases) {
        // 99 and "untouched" occur in no image, so they show whether a failed lookup wrote to its
        // output arguments.
        int32_t disk = 99;
        os_linux::DiskInterval interval;
        interval.set_device_name("untouched");
        EXPECT_EQ(record.getDiskIntervalByVolumeName(c.name, disk, interval), c.found) << c.name;
        EXPECT_EQ(disk, c.disk) << c.name;
        EXPECT_EQ(interval.device_name(), c.device) << c.name;
        EXPECT_EQ(record.getImageNameByVolumeName(c.name), c.image) << c.name;
    }
}

// The prefix is account, device identifier and data id joined by slashes. The argument fills the
// middle part only as long as the record has no identifier.
TEST(SnapshotImagePrefix, RecordIdentifierWinsOverTheArgument)
{
    common::SnapshotInfo record;
    record.m_snapshot_info.set_main_account_id("acct");
    record.m_snapshot_info.set_data_uuid("data");
    EXPECT_EQ(snapshotinfo::getImagePrefix(record, "fallback"), "acct/fallback/data");
    // An empty identifier keeps its place, so the prefix still has three parts.
    EXPECT_EQ(snapshotinfo::getImagePrefix(record, ""), "acct//data");
    record.m_snapshot_info.set_device_identifier("dev");
    EXPECT_EQ(snapshotinfo::getImagePrefix(record, "fallback"), "acct/dev/data");
}
