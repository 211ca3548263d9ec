/*
 * Builds one fixed, fully populated SnapshotInfo protobuf message for tests to serialize or
 * compare. The function fills the top-level scalars first, then descends into nested messages
 * through pointers and references that protobuf hands out, and returns the message by value, so a
 * caller may alter its copy freely. No clock or random source is involved, so two calls give equal
 * records. Since the values match stored golden files, a change to a value here has to be made in
 * those files too.
 */
#pragma once

#include "linux.pb.h"

namespace snapshot_test {

// A record with every kind of field set, matching the golden files.
inline os_linux::SnapshotInfo sampleSnapshotInfo()
{
    os_linux::SnapshotInfo info;
    info.set_id(42);
    info.set_version_uuid("v-uuid");
    info.set_data_uuid("data-1");
    info.set_main_account_id("acct");
    info.set_device_identifier("dev-9");
    info.set_create_time(1700000000);
    info.set_error(os_linux::SNAPSHOT_ERROR_DB);
    info.set_status("complete");
    info.set_enable_app_aware(true);
    info.set_task_id(7);
    info.set_base_snapshot_id(5);
    info.set_cbt_version_count(3);
    info.set_is_cbt(true);
    info.set_agent_version("1.2.3");
    // Indexing a protobuf map creates the entry when the key is absent. The entry does not learn
    // its key, so the id is set to the same string by hand.
    auto& detail = (*info.mutable_snapshot_details())["s1"];
    detail.set_id("s1");
    detail.set_create_time(9);

    auto* image = info.add_disk_images();
    // A negative number, like the time offset further down, shows whether the sign survives
    // conversion.
    image->set_disk_number(-1);
    image->set_disk_layout("gpt");
    image->set_size(512);
    image->set_image_name("img0");
    image->set_need_upload(true);
    image->set_is_mbr(true);
    image->set_device_name("/dev/sda");
    auto* interval = image->add_intervals();
    interval->set_device_name("/dev/sda1");
    interval->set_mount_path("/");
    interval->set_file_system("ext4");
    interval->set_volume_name("vol-a");
    interval->set_snapshot_id("snap-1");
    // The three ranges have the same length: 2097152 - 1048576 = 1048576 bytes. The source starts
    // at 0 because it counts within the volume, while the disk and destination ranges are shifted
    // by the volume's offset.
    interval->set_disk_start(1048576);
    interval->set_disk_end(2097152);
    interval->set_source_start(0);
    interval->set_source_end(1048576);
    interval->set_destination_start(1048576);
    interval->set_destination_end(2097152);
    interval->set_type(os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    interval->set_is_system(true);
    interval->set_is_system_drive(true);
    interval->add_mount_paths("/");
    interval->add_mount_paths("/boot");
    interval->set_snapshot_create_time(1700000001);
    interval->set_snapshot_time_offset(-3600);

    // The key repeats the image name given above, which ties the base image to its disk image.
    auto& base = (*info.mutable_base_images())["img0"];
    base.set_object_id(11);
    base.set_base_version_uuid("bv");
    base.set_image_path("p/img0");
    base.set_base_snapshot_id(6);
    base.set_full_backup(true);

    auto* spec = info.mutable_device_spec();
    spec->set_is_bootable(true);
    spec->set_cpu_number(4);
    spec->set_memory_size(2048);
    // This is 1000 times the create_time above and needs more than 32 bits.
    spec->set_snapshot_start_time(1700000000000);
    auto& mount = (*spec->mutable_mount_map())["/"];
    mount.set_mount_path("/");
    mount.set_object_id(3);
    mount.set_device_name("/dev/sda1");
    mount.set_partition_number(1);
    mount.set_fs_type("ext4");
    mount.set_is_system(true);
    auto* lengths = spec->add_images();
    lengths->set_image_name("img0");
    // Both lengths exceed 32 bits, so a narrowed field would show up as a changed value.
    lengths->set_length(10737418240ULL);
    lengths->set_used_length(5368709120ULL);
    auto* volume = (*spec->mutable_disk_layout())["0"].add_volumes();
    volume->set_device_name("/dev/sda1");
    volume->set_volume_name("vol-a");
    volume->set_mount_path("/");
    volume->set_file_system("ext4");
    volume->set_bytes_per_sector(512);
    volume->set_partition_number(1);
    // Offset plus length gives 2097152, the disk_end of the interval above.
    volume->set_offset(1048576);
    volume->set_length(1048576);
    auto* group = spec->add_volume_groups();
    group->set_extent_size(4194304);
    group->set_total_size(10737418240ULL);
    group->set_name("vg0");
    group->set_uuid("vg-uuid");
    auto* pv = group->add_physical_volumes();
    pv->set_name("/dev/sdb");
    pv->set_uuid("pv-uuid");
    // The sizes of the physical and logical volumes are plain distinct numbers. They are not meant
    // to add up to the group's total_size.
    pv->set_size(1000);
    auto* lv = group->add_logical_volumes();
    lv->set_name("lv0");
    lv->set_uuid("lv-uuid");
    lv->set_file_system("ext4");
    lv->set_size(500);
    group->set_metadata("meta");
    auto* unsupported = spec->add_unsupported_volumes();
    unsupported->set_uuid("x");
    unsupported->set_alias("y");
    spec->set_os_name("Debian 12");
    return info;
}

} // namespace snapshot_test
