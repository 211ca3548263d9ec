/*
 * Reads one disk or logical volume through libfdisk and appends a volume record for what it finds.
 * A disk is taken either as one volume or as a DOS or GPT table whose entries are walked one by
 * one; a logical volume is always taken whole. Disk records go to the basic list and logical
 * volume records to the dynamic list. The mount list must be loaded and m_disk_number must belong
 * to the current disk before these methods run, since both are read but not set here.
 */
#include "platform/linux/volume-info/volume-info-manager-linux-impl.h"

#include <agent-backup-utils/utils/log.h>

#include <libfdisk/libfdisk.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace {

constexpr const char* kComponent = "default_component";
// Partition type GUIDs from the GPT. They are compared as exact text, upper case included.
constexpr const char* kEfiSystemType = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
constexpr const char* kBiosBootType = "21686148-6449-6E6F-744E-656564454649";

// libfdisk contexts and tables are reference counted, so the deleters drop a reference instead of
// freeing. An iterator has no count and is freed directly.
struct ContextUnref {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
using Context = std::unique_ptr<fdisk_context, ContextUnref>;

struct TableUnref {
    void operator()(fdisk_table* table) const { fdisk_unref_table(table); }
};
struct IterFree {
    void operator()(fdisk_iter* iter) const { fdisk_free_iter(iter); }
};

// A libfdisk context with the device assigned read-only: discovery never writes to a disk.
Context openReadOnly(const std::string& device, bool logical_volume)
{
    Context context(fdisk_new_context());
    if (!context) {
        AB_LOG_ERR(kComponent, "cannot create new fdisk contex");
        return nullptr;
    }
    if (fdisk_assign_device(context.get(), device.c_str(), 1) != 0) {
        if (logical_volume) {
            AB_LOG_ERR(kComponent, "assign logical volume device error");
        } else {
            AB_LOG_ERR(kComponent, "assign device %s error", device.c_str());
        }
        return nullptr;
    }
    return context;
}

// A text field of the partition: none when libfdisk cannot produce it, empty when it has no value.
bool fieldText(fdisk_context* context, fdisk_partition* partition, int field, std::string& text)
{
    char* raw = nullptr;
    if (fdisk_partition_to_string(partition, context, field, &raw) != 0) {
        return false;
    }
    // libfdisk allocates the text and leaves it to the caller; owning it before the copy frees it
    // even if the assignment throws.
    const std::unique_ptr<char, decltype(&std::free)> owned(raw, &std::free);
    text = raw ? raw : "";
    return true;
}

bool isExtendedType(unsigned code)
{
    // MBR type codes of an extended partition, which is a container for logical partitions and
    // holds no file system itself.
    return code == 0x05 || code == 0x0F || code == 0x85;
}

} // namespace

// Returns -1 when the disk cannot be read and 0 otherwise. A table that is neither DOS nor GPT
// also gives 0, so checkDisks still assigns that disk a number although it adds no volume.
int VolumeInfoManagerImpl::checkDisk(const std::string& device)
{
    const Context context = openReadOnly(device, false);
    if (!context) {
        return -1;
    }
    std::string mount_path;
    agentbackuputils::getMountPathfromList(device, m_mount_list, mount_path);
    std::string file_system;
    agentbackuputils::getFileSystem(device, file_system);
    // A mounted file system on the whole disk wins over any partition table on it.
    if ((!file_system.empty() && !mount_path.empty()) || !fdisk_has_label(context.get())) {
        // A disk without a label lands here even if it is blank, and is then recorded as one
        // volume with an empty file system.
        return checkDiskVolume(device, context.get(), false, file_system);
    }
    if (fdisk_is_label(context.get(), DOS)) {
        return checkDiskPartitions(context.get(), true);
    }
    if (fdisk_is_label(context.get(), GPT)) {
        return checkDiskPartitions(context.get(), false);
    }
    AB_LOG_INFO(kComponent, "Skip %s due to not mbr / gpt partition tables", device.c_str());
    return 0;
}

int VolumeInfoManagerImpl::checkDiskPartitions(fdisk_context* context, bool is_mbr)
{
    // Has to start as null: fdisk_get_partitions then allocates a new table, which the caller must
    // release.
    fdisk_table* raw_table = nullptr;
    if (fdisk_get_partitions(context, &raw_table) != 0 || !raw_table) {
        AB_LOG_ERR(kComponent, "Error occur while get partitions");
        return -1;
    }
    const std::unique_ptr<fdisk_table, TableUnref> table(raw_table);
    if (fdisk_table_get_nents(table.get()) == 0) {
        AB_LOG_INFO(kComponent, "No partitions in partition table");
        return 0;
    }
    const std::unique_ptr<fdisk_iter, IterFree> iter(fdisk_new_iter(FDISK_ITER_FORWARD));
    if (!iter) {
        AB_LOG_ERR(kComponent, "Error occur while get partitions");
        return -1;
    }
    const uint64_t sector_size = fdisk_get_sector_size(context);
    fdisk_partition* partition = nullptr;
    // The call returns 0 while there is another entry. The partition is borrowed from the table,
    // so it is not released here and must not be used once the table is gone.
    while (fdisk_table_next_partition(table.get(), iter.get(), &partition) == 0) {
        VolumeInfo volume;
        // A volume is added only at the end of the loop body, so each continue drops the
        // incomplete record and goes on with the next entry.
        if (!fdisk_partition_has_start(partition)) {
            AB_LOG_ERR(kComponent, "cannot get start by fdisk_partition_has_start");
            continue;
        }
        // libfdisk counts in sectors while the record holds bytes: start 2048 with 512-byte
        // sectors gives offset 1048576.
        volume.offset = fdisk_partition_get_start(partition) * sector_size;
        if (!fdisk_partition_has_size(partition)) {
            AB_LOG_ERR(kComponent, "cannot get size by fdisk_partition_has_size");
            continue;
        }
        volume.length = fdisk_partition_get_size(partition) * sector_size;
        if (!fdisk_partition_has_partno(partition)) {
            AB_LOG_ERR(kComponent, "cannot get partition number");
            continue;
        }
        volume.bytes_per_sector = static_cast<int32_t>(sector_size);
        // libfdisk numbers partitions from 0, device names from 1, so partno 0 is stored as 1.
        volume.partition_number = static_cast<int32_t>(fdisk_partition_get_partno(partition) + 1);
        volume.disk_number = static_cast<int32_t>(m_disk_number);
        volume.is_mbr = is_mbr;
        if (!fieldText(context, partition, FDISK_FIELD_DEVICE, volume.device_name) || volume.device_name.empty()) {
            AB_LOG_ERR(kComponent, "cannot get attribute FDISK_FIELD_DEVICE");
            continue;
        }
        // An MBR has four primary slots and logical partitions start at 5. Partition 3 is primary
        // and 5 is not; on GPT the flag stays false.
        volume.is_primary_partition = is_mbr && volume.partition_number <= 4;
        if (fdisk_parttype* type = fdisk_partition_get_type(partition)) {
            if (is_mbr && isExtendedType(fdisk_parttype_get_code(type))) {
                // An extended partition occupies one of the slots 1 to 4, so the number test above
                // has marked it primary and that is undone here.
                volume.is_primary_partition = false;
                volume.attribute |= VOLUME_ATTRIBUTE_CONTAINER;
            } else if (!is_mbr) {
                const char* guid = fdisk_parttype_get_string(type);
                // The type string may be null, and building a std::string from a null pointer is
                // undefined.
                const std::string type_guid = guid ? guid : "";
                if (type_guid == kEfiSystemType) {
                    volume.attribute |= VOLUME_ATTRIBUTE_SYSTEM | VOLUME_ATTRIBUTE_EFI;
                } else if (type_guid == kBiosBootType) {
                    volume.attribute |= VOLUME_ATTRIBUTE_SYSTEM | VOLUME_ATTRIBUTE_BIOS;
                }
            }
        }
        agentbackuputils::getFileSystem(volume.device_name, volume.file_system);
        // The vfat test stands beside the supported check so that EFI system partitions get their
        // volume name too.
        if (agentbackuputils::isSupportFileSystem(volume.file_system) || volume.file_system == "vfat") {
            agentbackuputils::getVolumeName(volume.device_name, volume.volume_name);
        }
        volume.mount_path = mountPathOf(volume.device_name, volume.file_system);
        // The alias is the mount path when there is one and otherwise the device name, so it is
        // never empty here.
        volume.alias_name = volume.mount_path.empty() ? volume.device_name : volume.mount_path;
        if (is_mbr) {
            std::string boot;
            if (!fieldText(context, partition, FDISK_FIELD_BOOT, boot)) {
                AB_LOG_ERR(kComponent, "cannot get attribute FDISK_FIELD_BOOT");
                continue;
            }
            // Looks at the first character only: libfdisk shows an active partition as "*", and an
            // empty field simply fails the test.
            if (boot.rfind('*', 0) == 0) {
                volume.attribute |= VOLUME_ATTRIBUTE_SYSTEM;
                // The GUID test above applies to GPT only, so on an MBR disk the EFI partition is
                // recognised by being active, vfat and mounted at an EFI path.
                if (agentbackuputils::isEFIPath(volume.mount_path) && volume.file_system == "vfat") {
                    volume.attribute |= VOLUME_ATTRIBUTE_EFI;
                }
            }
        }
        if (agentbackuputils::isSystemPath(volume.mount_path) || volume.file_system == "swap") {
            volume.attribute |= VOLUME_ATTRIBUTE_SYSTEM;
        }
        m_basic_volumes.push_back(std::move(volume));
    }
    return 0;
}

// Records the whole device as one volume at offset 0. For a logical volume the disk and partition
// numbers are -1, since it belongs to no single disk; a whole disk counts as partition 1 of its
// own number.
int VolumeInfoManagerImpl::checkDiskVolume(const std::string& device, fdisk_context* context, bool is_dynamic,
                                           const std::string& file_system)
{
    VolumeInfo volume;
    volume.disk_number = is_dynamic ? -1 : static_cast<int32_t>(m_disk_number);
    volume.partition_number = is_dynamic ? -1 : 1;
    const uint64_t sector_size = fdisk_get_sector_size(context);
    volume.offset = 0;
    // For example, 2097152 sectors of 512 bytes give a length of 1073741824.
    volume.length = fdisk_get_nsectors(context) * sector_size;
    volume.bytes_per_sector = static_cast<int32_t>(sector_size);
    volume.is_mbr = true;
    volume.device_name = device;
    volume.file_system = file_system;
    if (agentbackuputils::isSupportFileSystem(file_system)) {
        agentbackuputils::getVolumeName(device, volume.volume_name);
    }
    volume.mount_path = mountPathOf(device, file_system);
    volume.alias_name = volume.mount_path.empty() ? device : volume.mount_path;
    if (agentbackuputils::isSystemPath(volume.mount_path) || file_system == "swap") {
        volume.attribute |= VOLUME_ATTRIBUTE_SYSTEM;
    }
    (is_dynamic ? m_dynamic_volumes : m_basic_volumes).push_back(std::move(volume));
    return 0;
}

int VolumeInfoManagerImpl::checkLogicalVolume(const std::string& path)
{
    // A path without a device node counts as success but adds no record, so a result of 0 does not
    // prove that a volume was appended.
    if (::access(path.c_str(), F_OK) != 0) {
        AB_LOG_INFO(kComponent, "Device %s might not be user create lvm volume", path.c_str());
        return 0;
    }
    const Context context = openReadOnly(path, true);
    if (!context) {
        return -1;
    }
    std::string file_system;
    agentbackuputils::getFileSystem(path, file_system);
    return checkDiskVolume(path, context.get(), true, file_system);
}

std::string VolumeInfoManagerImpl::mountPathOf(const std::string& device, const std::string& file_system) const
{
    std::string mount_path;
    // Without a detected file system the mount list is not consulted and the path stays empty,
    // which also keeps the volume out of getMountedVolumes.
    if (!file_system.empty()) {
        agentbackuputils::getMountPathfromList(device, m_mount_list, mount_path);
    }
    return mount_path;
}
