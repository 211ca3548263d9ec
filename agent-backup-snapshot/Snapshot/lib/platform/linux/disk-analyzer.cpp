/*
 * Turns the machine's volume layout into a flat list of disk images, giving each new image one
 * interval of a disk or logical volume. analyzeDisk filters the disks, cuts each physical one into
 * headers, gaps, volumes and swap areas, then adds the logical volumes and sorts the list. The
 * insert methods share a cursor, the end of what is covered so far, and a name_info that names the
 * next image, so they have to run in ascending offset order. Selection is applied twice: per
 * volume in insertVolume, then per disk in pushNeedUploadImages, which skips a disk with nothing
 * worth uploading.
 */
#include <Snapshot/platform/linux/disk-analyzer.h>

#include <Volume-Info-Manager/platform/linux/disk-util.h>

#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <unistd.h>

#include <algorithm>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "default_component";
// Partition-table headers, guards before partitions and the backup GPT at the end of a disk.
constexpr uint64_t kHeaderSize = 1048576;
constexpr size_t kDevPrefixLength = 5; // "/dev/"

// An interval over [start, end) of the disk, read from the same range of its source.
os_linux::DiskInterval rangeInterval(uint64_t start, uint64_t end, os_linux::DiskIntervalType type)
{
    os_linux::DiskInterval interval;
    interval.set_disk_start(start);
    interval.set_disk_end(end);
    // Source positions count from the start of the range: 1 MiB to 3 MiB on disk gets source 0 to
    // 2 MiB. That suits a snapshot or a copied file, whose first byte is the first byte of the
    // range. SnapshotRunner rewrites them as disk positions when it reads the disk directly.
    interval.set_source_start(0);
    interval.set_source_end(end - start);
    interval.set_destination_start(start);
    interval.set_destination_end(end);
    interval.set_type(type);
    return interval;
}

// The volume's own members of an interval.
void describeVolume(const VolumeInfo& volume, os_linux::DiskInterval& interval)
{
    interval.set_device_name(volume.device_name);
    interval.set_mount_path(volume.mount_path);
    interval.set_volume_name(volume.volume_name);
    interval.set_alias_name(volume.alias_name);
    interval.set_is_primary_partition(volume.is_primary_partition);
    interval.set_is_system((volume.attribute & VOLUME_ATTRIBUTE_SYSTEM) != 0);
}

// An image without intervals counts as starting at 0, so it sorts among the first of its disk.
uint64_t firstStart(const os_linux::DiskImage& image)
{
    return image.intervals_size() > 0 ? image.intervals(0).disk_start() : 0;
}

// Disks in number order, each by position, then logical volumes by name.
bool imageOrder(const os_linux::DiskImage& a, const os_linux::DiskImage& b)
{
    // Disk number -1 marks a logical volume. This pair is tested before the equal-number case,
    // which would otherwise order logical volumes by start offset instead of name.
    if (a.disk_number() == -1 && b.disk_number() == -1) {
        return a.image_name() < b.image_name();
    }
    if (a.disk_number() == b.disk_number()) {
        return firstStart(a) < firstStart(b);
    }
    // One side is a logical volume from here on. Comparing the numbers directly would put -1 ahead
    // of disk 0.
    if (a.disk_number() == -1) {
        return false;
    }
    if (b.disk_number() == -1) {
        return true;
    }
    return a.disk_number() < b.disk_number();
}

} // namespace

// The length getter is passed in as a function, so it can be replaced. analyzePhysicalDisk leaves
// a disk out altogether when no getter is set.
std::unique_ptr<DiskAnalyzer> createDiskAnalyzer(VolumeInfoManager&, const Task& task)
{
    auto analyzer = std::make_unique<DiskAnalyzer>();
    analyzer->setSourceType(task.source_type);
    analyzer->setCustomVolumes(task.custom_volume);
    analyzer->setDiskLengthGetter(getDiskLength);
    return analyzer;
}

// Resolves a partition to its base device first, because the tail of a disk is measured against
// the size of the whole disk, not of one partition. Returns -1 when either lookup fails.
int getDiskLength(const std::string& device, uint64_t& length)
{
    std::string base;
    if (agentbackuputils::getBaseBlockDevicePath(device, base) != 0) {
        AB_LOG_ERR(kComponent, "cannot get base path of device: %s", device.c_str());
        return -1;
    }
    if (agentbackuputils::getBlockDeviceSize(base, length) != 0) {
        AB_LOG_ERR(kComponent, "cannot get disk length of: %s", base.c_str());
        return -1;
    }
    return 0;
}

std::string getSystemDrive()
{
    return "/";
}

// Bare-metal backups accept any path. If the system is selected, by source type or by "/" in a
// custom list, other system paths count as selected too, so a custom list of just "/" also covers
// them. Everything else needs an exact string match: "/data" in the list does not select
// "/data/db".
bool DiskAnalyzer::isVolumeInCustomList(const std::string& mount_path) const
{
    if (_source_type == snapshot::BACKUP_SOURCE_BAREMETAL) {
        return true;
    }
    const bool system_selected =
        _source_type == snapshot::BACKUP_SOURCE_SYSVOL ||
        (_source_type == snapshot::BACKUP_SOURCE_CUSVOL &&
         std::find(_custom_volumes.begin(), _custom_volumes.end(), "/") != _custom_volumes.end());
    if (system_selected && agentbackuputils::isSystemPath(mount_path)) {
        return true;
    }
    return std::find(_custom_volumes.begin(), _custom_volumes.end(), mount_path) != _custom_volumes.end();
}

// Tells whether an interval is reason enough to back up its disk. Headers and gaps carry neither a
// mount path nor the system flag, so they do not qualify by themselves and depend on a volume
// beside them.
bool DiskAnalyzer::isIntervalNeedUpload(const os_linux::DiskInterval& interval) const
{
    if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SKIP) {
        return false;
    }
    if (!interval.mount_path().empty()) {
        return true;
    }
    return interval.is_system() && isVolumeInCustomList("/");
}

void DiskAnalyzer::analyzeDisk(VolumeInfoManager& manager, common::SnapshotInfo& snapshot_info)
{
    // The filter goes to the manager before the layout is read from it.
    applyDiskFilter(manager);
    for (const auto& [disk_number, volumes] : manager.getDiskLayout()) {
        if (!volumes.empty()) {
            analyzePhysicalDisk(disk_number, volumes, snapshot_info);
        }
    }
    const VolumeGroupList groups = manager.getVolumeGroupList();
    for (const VolumeInfo& volume : manager.getDynamicVolumes()) {
        analyzeLogicalVolume(volume, groups.getList(), snapshot_info);
    }
    // Images already present in snapshot_info are sorted in with the new ones. The field is
    // emptied and refilled from the sorted copy, so references into it from before this point are
    // no longer valid.
    auto* images = snapshot_info.m_snapshot_info.mutable_disk_images();
    std::vector<os_linux::DiskImage> sorted(images->begin(), images->end());
    std::sort(sorted.begin(), sorted.end(), imageOrder);
    images->Clear();
    for (os_linux::DiskImage& image : sorted) {
        *images->Add() = std::move(image);
    }
}

void DiskAnalyzer::applyDiskFilter(VolumeInfoManager& manager)
{
    manager.applyDiskFilter(DiskFilter());
}

// Covers the disk from 0 to its length without holes, advancing cursor past each piece. The
// volumes must be non-empty, because the first one supplies the device name, UUID and partition
// style, and in ascending offset order, because gaps are found by comparing cursor with the next
// offset.
void DiskAnalyzer::analyzePhysicalDisk(int disk_number, const std::vector<VolumeInfo>& volumes,
                                       common::SnapshotInfo& snapshot_info)
{
    const VolumeInfo& first = volumes.front();
    uint64_t length = 0;
    // A disk of unknown length yields no images at all, since its tail could not be placed.
    // analyzeDisk carries on with the other disks.
    if (!_disk_length_getter || _disk_length_getter(first.device_name, length) < 0) {
        AB_LOG_ERR(kComponent, "getDiskLength failed");
        return;
    }
    os_linux::DiskImage image_template;
    image_template.set_size(length);
    image_template.set_disk_number(disk_number);
    image_template.set_device_name(agentbackuputils::BlockDeviceParser(first.device_name).getImgName());
    image_template.set_is_mbr(first.is_mbr);
    ImageNameInfo name_info;
    name_info.type = VOL_BASED;
    name_info.disk_uuid = agentbackuputils::getDiskUuid(first.device_name);
    name_info.disk_index = std::to_string(disk_number);

    Images images;
    uint64_t cursor = 0;
    // With a first volume at 2 MiB this emits 0 to 1 MiB as the header, and the loop below emits 1
    // MiB to 2 MiB as a gap. A first volume at 0 leaves no room for a header.
    if (first.offset != 0) {
        insertHeader(0, first.offset, cursor, image_template, images, name_info);
    }
    for (size_t i = 0; i < volumes.size(); ++i) {
        const VolumeInfo& volume = volumes[i];
        const uint64_t offset = volume.offset;
        // Splits off the last MiB before a volume as its own interval. With cursor at 4 MiB and
        // offset at 10 MiB, the first call covers 4 to 9 MiB and the second 9 to 10 MiB. The small
        // piece stays under the size limit for copying to a file, while the large one may be read
        // raw or skipped later.
        if (cursor + kHeaderSize < offset) {
            insertGap(cursor, offset - kHeaderSize, cursor, image_template, images, name_info);
        }
        if (cursor < offset) {
            insertGap(cursor, offset, cursor, image_template, images, name_info);
        }
        // The container itself is not inserted as a volume, as that would move cursor past the
        // logical partitions inside it. A container that comes last in the list gets no header
        // here, and its range falls into the gap at the end of the disk.
        if ((volume.attribute & VOLUME_ATTRIBUTE_CONTAINER) != 0) {
            // An extended partition: its first MiB is a header; its logical partitions follow it.
            if (i + 1 < volumes.size()) {
                insertHeader(offset, volumes[i + 1].offset, cursor, image_template, images, name_info);
            }
        } else if (volume.file_system == "swap") {
            insertSwapVolume(volume, volume.volume_name, cursor, image_template, images, name_info);
        } else {
            insertVolume(volume, volume.volume_name, cursor, image_template, images, name_info);
        }
    }
    // The same split at the end of the disk: with cursor at 90 MiB and a length of 100 MiB, the
    // pieces are 90 to 99 MiB and 99 to 100 MiB.
    if (cursor + kHeaderSize < length) {
        insertGap(cursor, length - kHeaderSize, cursor, image_template, images, name_info);
    }
    if (cursor < length) {
        insertGap(cursor, length, cursor, image_template, images, name_info);
    }
    pushNeedUploadImages(images, snapshot_info);
}

// Builds images for a volume that belongs to no numbered disk: the image size is the volume's own
// length and no headers or gaps are added around it. Only a swap volume can give two images.
void DiskAnalyzer::analyzeLogicalVolume(const VolumeInfo& volume, const std::vector<VolumeGroup>& groups,
                                        common::SnapshotInfo& snapshot_info)
{
    os_linux::DiskImage image_template;
    image_template.set_size(volume.length);
    image_template.set_disk_number(-1);
    // SnapshotRunner puts "/dev/" back in front when it opens the device, so the prefix must not
    // stay: "/dev/mapper/vg-root" is stored as "mapper/vg-root".
    image_template.set_device_name(
        volume.device_name.rfind("/dev/", 0) == 0 ? volume.device_name.substr(kDevPrefixLength) : volume.device_name);
    image_template.set_is_mbr(false);
    ImageNameInfo name_info;
    name_info.type = VOL_BASED;
    const std::string volume_uuid = lvmPathToVolumeUuid(volume.device_name, groups);
    name_info.volume_uuid = volume_uuid;

    Images images;
    uint64_t cursor = 0;
    if (volume.file_system == "swap") {
        insertSwapVolume(volume, volume_uuid, cursor, image_template, images, name_info);
    } else {
        insertVolume(volume, volume_uuid, cursor, image_template, images, name_info);
    }
    pushNeedUploadImages(images, snapshot_info);
}

void DiskAnalyzer::insertHeader(uint64_t start, uint64_t next, uint64_t& cursor, os_linux::DiskImage& image_template,
                                Images& images, ImageNameInfo& name_info)
{
    // The header is at most 1 MiB and stops where the next volume starts. For start 0, next
    // 1048576 gives an end of 1048576, and next 32256 gives 32256.
    const uint64_t end = next - start > kHeaderSize ? start + kHeaderSize : next;
    insertGap(start, end, cursor, image_template, images, name_info);
}

void DiskAnalyzer::insertGap(uint64_t start, uint64_t end, uint64_t& cursor, os_linux::DiskImage& image_template,
                             Images& images, ImageNameInfo& name_info)
{
    // name_info is reused from piece to piece, so the UUID left by the preceding volume has to be
    // cleared or the gap's image would be named after that volume.
    name_info.offset = std::to_string(start);
    name_info.volume_uuid.clear();
    pushInterval(image_template, rangeInterval(start, end, os_linux::DISK_INTERVAL_TYPE_FILE), images, name_info);
    cursor = end;
}

// Adds a volume as a SNAPSHOT interval, or as SKIP when it is not selected. A skipped volume is
// still pushed and still moves cursor, so the disk's layout stays complete. Failing to read the
// mount paths is logged and leaves that list empty.
void DiskAnalyzer::insertVolume(const VolumeInfo& volume, const std::string& volume_uuid, uint64_t& cursor,
                                os_linux::DiskImage& image_template, Images& images, ImageNameInfo& name_info)
{
    os_linux::DiskInterval interval =
        rangeInterval(volume.offset, volume.offset + volume.length, os_linux::DISK_INTERVAL_TYPE_SNAPSHOT);
    describeVolume(volume, interval);
    interval.set_file_system(volume.file_system);
    interval.set_is_system_drive(agentbackuputils::isSystemDrivePath(volume.mount_path));
    std::vector<std::string> mount_paths;
    if (agentbackuputils::getMountPaths(volume.device_name, mount_paths) != 0) {
        AB_LOG_ERR(kComponent, "getMountPaths failed");
        mount_paths.clear();
    }
    for (const std::string& path : mount_paths) {
        interval.add_mount_paths(path);
    }
    if (_source_type != snapshot::BACKUP_SOURCE_BAREMETAL) {
        const bool system = (volume.attribute & VOLUME_ATTRIBUTE_SYSTEM) != 0;
        // An unmounted volume has no path to look up, so it is kept if it has the system
        // attribute. A mounted one is decided by the selection, whatever its attributes.
        const bool unselected = volume.mount_path.empty() ? !system : !isVolumeInCustomList(volume.mount_path);
        if (unselected) {
            interval.set_type(os_linux::DISK_INTERVAL_TYPE_SKIP);
        }
    }
    // Logical volumes have disk number -1 and are named without an offset.
    if (image_template.disk_number() >= 0) {
        name_info.offset = std::to_string(interval.disk_start());
    }
    name_info.volume_uuid = volume_uuid;
    pushInterval(image_template, interval, images, name_info);
    cursor = interval.disk_end();
}

// Splits swap into its first memory page and the rest, since the runner treats them differently:
// the page is small enough to copy to a file, while a body too large for that is dropped from the
// backup. With 4096-byte pages, 8192 bytes at offset 1048576 become 1048576 to 1052672 and 1052672
// to 1056768.
void DiskAnalyzer::insertSwapVolume(const VolumeInfo& volume, const std::string& volume_uuid, uint64_t& cursor,
                                    os_linux::DiskImage& image_template, Images& images, ImageNameInfo& name_info)
{
    const uint64_t page = static_cast<uint64_t>(::getpagesize());
    uint64_t offset = volume.offset;
    uint64_t length = volume.length;
    name_info.volume_uuid = volume_uuid;
    if (length >= page) {
        os_linux::DiskInterval header = rangeInterval(offset, offset + page, os_linux::DISK_INTERVAL_TYPE_FILE);
        describeVolume(volume, header);
        header.set_file_system("swap_partition_header");
        name_info.offset = std::to_string(offset);
        pushInterval(image_template, header, images, name_info);
        offset += page;
        length -= page;
        cursor = offset;
    }
    // Swap of exactly one page ends at cursor now and gets no body. Swap shorter than a page
    // skipped the branch above and is stored whole as a body.
    if (cursor < offset + length) {
        os_linux::DiskInterval body = rangeInterval(offset, offset + length, os_linux::DISK_INTERVAL_TYPE_FILE);
        describeVolume(volume, body);
        body.set_file_system("swap_partition_body");
        name_info.offset = std::to_string(offset);
        pushInterval(image_template, body, images, name_info);
        cursor = offset + length;
    }
}

// Wraps one interval in its own image, copied from the template. The upload flag is lowered on the
// copy, so a skipped volume does not affect the images after it.
void DiskAnalyzer::pushInterval(os_linux::DiskImage& image_template, const os_linux::DiskInterval& interval,
                                Images& images, const ImageNameInfo& name_info)
{
    image_template.set_disk_layout(image_template.is_mbr() ? "MBR" : "GPT");
    image_template.set_need_upload(true);
    os_linux::DiskImage image = image_template;
    if (interval.type() == os_linux::DISK_INTERVAL_TYPE_SKIP) {
        image.set_need_upload(false);
    }
    image.clear_intervals();
    *image.add_intervals() = interval;
    image.set_image_name(getWinImageName(name_info));
    images.push_back(std::move(image));
}

// Decides for the whole batch: one interval that needs upload keeps the images as they are,
// headers and gaps included. If none does, they are still listed, but as SKIP and without upload,
// so the layout stays known.
void DiskAnalyzer::pushNeedUploadImages(const Images& images, common::SnapshotInfo& snapshot_info) const
{
    const bool needed = std::any_of(images.begin(), images.end(), [this](const os_linux::DiskImage& image) {
        return image.intervals_size() > 0 && isIntervalNeedUpload(image.intervals(0));
    });
    for (const os_linux::DiskImage& image : images) {
        os_linux::DiskImage* copy = snapshot_info.m_snapshot_info.add_disk_images();
        *copy = image;
        if (!needed) {
            for (os_linux::DiskInterval& interval : *copy->mutable_intervals()) {
                interval.set_type(os_linux::DISK_INTERVAL_TYPE_SKIP);
            }
            copy->set_need_upload(false);
        }
    }
}

} // namespace Snapshot
