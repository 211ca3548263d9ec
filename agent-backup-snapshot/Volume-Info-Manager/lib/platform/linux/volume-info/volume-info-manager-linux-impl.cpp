/*
 * Discovers the volumes of a Linux host and answers queries about them. Initialization determines
 * the firmware mode, loads the mount list, walks the disks in /proc/partitions, probes the logical
 * volumes and finally groups the basic volumes by disk. The order matters, because the disk and
 * volume checks look up mount paths in the list loaded before them. Filtering, queries and dumping
 * then work on the collected lists without touching the devices again.
 */
#include "platform/linux/volume-info/volume-info-manager-linux-impl.h"

#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/utils/log.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string_view>

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kEfiPath = "/sys/firmware/efi";
constexpr const char* kPartitionsPath = "/proc/partitions";
// Longer lines of /proc/partitions are no device line; they are skipped whole.
constexpr size_t kMaxPartitionsLine = 4095;

struct PartitionsEntry {
    dev_t device = 0;
    std::string name;
};

// The device of a /proc/partitions line; none for the header, blank and overlong lines.
std::optional<PartitionsEntry> partitionsEntryOf(const std::string& line)
{
    if (line.size() > kMaxPartitionsLine) {
        return std::nullopt;
    }
    unsigned major = 0;
    unsigned minor = 0;
    char name[1024] = {};
    // The block count is read but not stored, and sscanf does not count it, so a full line yields
    // 3. The line "8 1 524288 sda1" gives major 8, minor 1 and the name sda1. The width 1023
    // leaves one byte of the buffer for the terminator.
    if (std::sscanf(line.c_str(), " %u %u %*d %1023s", &major, &minor, name) != 3) {
        return std::nullopt;
    }
    return PartitionsEntry{::makedev(major, minor), name};
}

std::vector<PartitionsEntry> partitionsEntries()
{
    std::vector<PartitionsEntry> entries;
    std::ifstream partitions(kPartitionsPath);
    // If the file cannot be opened the loop does not run and the result is empty, so
    // isDiscoveredVolumeDevice then finds no partition.
    for (std::string line; std::getline(partitions, line);) {
        if (std::optional<PartitionsEntry> entry = partitionsEntryOf(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// "loop<n>": a whole loop device, not one of its partitions.
bool isLoopDevice(const std::string& name)
{
    constexpr std::string_view prefix = "loop";
    // "loop0" passes; "loop" fails for lack of a number and "loop0p1" because of the p. The lambda
    // takes unsigned char since isdigit is undefined for negative values.
    return name.size() > prefix.size() && name.starts_with(prefix) &&
           std::all_of(name.begin() + prefix.size(), name.end(), [](unsigned char c) { return std::isdigit(c); });
}

// A device-mapper device that LVM made for a logical volume.
bool isLvmLogicalVolume(dev_t device)
{
    std::ifstream uuid("/sys/dev/block/" + std::to_string(::major(device)) + ":" + std::to_string(::minor(device)) +
                       "/dm/uuid");
    std::string text;
    // LVM gives its device-mapper devices a uuid that begins with "LVM-". Other mapper devices
    // carry another prefix, and a plain disk has no such file, so getline fails and the answer is
    // false.
    return std::getline(uuid, text) && text.starts_with("LVM-");
}

// EFI and BIOS boot partitions and swap are kept whatever the supported list says. The system
// attribute alone is not enough to keep a volume.
bool keepsBasicVolume(const VolumeInfo& volume)
{
    return agentbackuputils::isSupportFileSystem(volume.file_system) ||
           (volume.attribute & (VOLUME_ATTRIBUTE_EFI | VOLUME_ATTRIBUTE_BIOS)) != 0 || volume.file_system == "swap";
}

} // namespace

// Only ever sets removable to true, so the caller must initialise it to false. On -1 the flag is
// left untouched.
int isDiskRemovable(const std::string& name, bool& removable)
{
    const std::string path = "/sys/class/block/" + name;
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) {
        AB_LOG_ERR(kComponent, "Cannot get real_path of %s", path.c_str());
        return -1;
    }
    const std::string resolved = real.get();
    // The resolved sysfs path runs through the buses the disk is attached to, so a path with
    // "/usb1/" in it marks the disk as removable.
    if (resolved.find("/usb") != std::string::npos || resolved.find("/fw") != std::string::npos) {
        removable = true;
    }
    return 0;
}

// Answers for one device number without a full discovery. Logical volumes are accepted at once;
// other devices must be listed in /proc/partitions, along with their disk, which must not be
// removable. A failed lookup counts as not discovered.
bool isDiscoveredVolumeDevice(dev_t device)
{
    if (isLvmLogicalVolume(device)) {
        return true;
    }
    const std::vector<PartitionsEntry> entries = partitionsEntries();
    const auto own = std::find_if(entries.begin(), entries.end(),
                                  [device](const PartitionsEntry& entry) { return entry.device == device; });
    if (own == entries.end()) {
        return false;
    }
    const std::string disk = agentbackuputils::BlockDeviceParser("/dev/" + own->name).getImgName();
    const bool listed = std::any_of(entries.begin(), entries.end(),
                                    [&disk](const PartitionsEntry& entry) { return entry.name == disk; });
    bool removable = false;
    return !disk.empty() && listed && isDiskRemovable(disk, removable) == 0 && !removable;
}

int VolumeInfoManagerImpl::initialize()
{
    struct stat st {};
    if (::stat(kEfiPath, &st) == 0) {
        m_system_is_mbr = false;
    } else if (errno == ENOENT) {
        // A missing directory means the system was not started through EFI. Other errors leave the
        // mode unknown, so initialization fails instead of guessing.
        m_system_is_mbr = true;
    } else {
        AB_LOG_ERR(kComponent, "stat file %s error", kEfiPath);
        return -1;
    }
    if (agentbackuputils::getMountList(m_mount_list) != 0) {
        AB_LOG_ERR(kComponent, "getMountList failed");
        return -1;
    }
    if (checkDisks() != 0) {
        return -1;
    }
    // Returns nothing: trouble with LVM is logged and does not fail the initialization.
    checkLogicalVolumes();
    for (const VolumeInfo& volume : m_basic_volumes) {
        // The layout holds copies, and applyDiskFilter does not touch it, so partitions excluded
        // later still appear here.
        m_disk_layout[volume.disk_number].push_back(volume);
    }
    for (auto& [number, volumes] : m_disk_layout) {
        // Table order need not follow position on the disk, as when partition 3 was created in a
        // gap before partition 2.
        std::sort(volumes.begin(), volumes.end(), compareVolume);
    }
    return 0;
}

// One unreadable disk does not end the walk: it goes to m_error_disks and the next line is read.
// Only failure to open /proc/partitions returns -1.
int VolumeInfoManagerImpl::checkDisks()
{
    std::ifstream partitions(kPartitionsPath);
    if (!partitions) {
        AB_LOG_ERR(kComponent, "Cannot open /proc/partitions");
        return -1;
    }
    std::string line;
    while (std::getline(partitions, line)) {
        const std::optional<PartitionsEntry> entry = partitionsEntryOf(line);
        if (!entry) {
            continue;
        }
        const std::string& name = entry->name;
        const std::string device = "/dev/" + name;
        if (!agentbackuputils::BlockDeviceParser(device).isDisk()) {
            // A person who attached a disk image learns why it is not offered.
            if (isLoopDevice(name)) {
                AB_LOG_INFO(kComponent, "device %s is a loop device, skip", device.c_str());
            }
            continue;
        }
        bool removable = false;
        if (isDiskRemovable(name, removable) != 0) {
            AB_LOG_ERR(kComponent, "Cannot check if disk %s is removable", device.c_str());
            m_error_disks.push_back(device);
            continue;
        }
        if (removable) {
            AB_LOG_INFO(kComponent, "device %s is removable, skip", device.c_str());
            continue;
        }
        if (checkDisk(device) < 0) {
            AB_LOG_ERR(kComponent, "list disk volume %s fail", device.c_str());
            m_error_disks.push_back(device);
            continue;
        }
        // Advances only after a successful check, so skipped and failed disks leave no gap in the
        // numbers. Reusing the number after a failure is sound because checkDisk returns -1 only
        // before it has added a volume.
        ++m_disk_number;
    }
    return 0;
}

void VolumeInfoManagerImpl::checkLogicalVolumes()
{
    m_volume_groups.initialize();
    for (VolumeGroup& group : m_volume_groups.getList()) {
        for (LvInfo& lv : group.lv_list) {
            const std::string path = "/dev/" + group.vg_name + "/" + lv.name;
            if (checkLogicalVolume(path) < 0) {
                AB_LOG_ERR(kComponent, "error occur while check logical volume: %s", path.c_str());
                continue;
            }
            // checkLogicalVolume also returns 0 for a missing device node, and then the last
            // record belongs to an earlier volume. Comparing the path keeps that volume's file
            // system from being copied to this one.
            if (!m_dynamic_volumes.empty() && m_dynamic_volumes.back().device_name == path) {
                lv.file_system = m_dynamic_volumes.back().file_system;
            }
        }
    }
}

// Splits the basic volumes into kept and excluded ones, preserving their order. Dynamic volumes
// are not filtered.
int VolumeInfoManagerImpl::applyDiskFilter(const DiskFilter&)
{
    std::vector<VolumeInfo> kept;
    for (VolumeInfo& volume : m_basic_volumes) {
        if (keepsBasicVolume(volume)) {
            kept.push_back(std::move(volume));
            continue;
        }
        volume.is_excluded = true;
        volume.exclude_reason = ExcludeReason::UNSUPPORTED_FS;
        m_excluded_volumes.push_back(std::move(volume));
    }
    // Replaces the whole list, since its elements have been moved from by now.
    m_basic_volumes = std::move(kept);
    return 0;
}

std::vector<VolumeInfo> VolumeInfoManagerImpl::getMountedVolumes() const
{
    std::vector<VolumeInfo> mounted;
    // Iterates over pointers so that the vectors are not copied; basic volumes come before dynamic
    // ones in the result.
    for (const auto* list : {&m_basic_volumes, &m_dynamic_volumes}) {
        std::copy_if(list->begin(), list->end(), std::back_inserter(mounted),
                     [](const VolumeInfo& volume) { return !volume.mount_path.empty(); });
    }
    return mounted;
}

std::string VolumeInfoManagerImpl::getVolumeAliasByName(const std::string& volume_name) const
{
    for (const auto* list : {&m_basic_volumes, &m_dynamic_volumes}) {
        for (const VolumeInfo& volume : *list) {
            // The first match wins, with basic volumes searched before dynamic ones. Unnamed
            // volumes have an empty volume_name, so an empty argument finds the first of those.
            if (volume.volume_name == volume_name) {
                return volume.alias_name;
            }
        }
    }
    return {};
}

// Logs basic and dynamic volumes under their headings even when a list is empty, but the error
// disks only if there are some. Excluded volumes are not printed.
void VolumeInfoManagerImpl::dump() const
{
    AB_LOG_INFO(kComponent, "====================== basic volumes ======================");
    for (const VolumeInfo& volume : m_basic_volumes) {
        AB_LOG_INFO(kComponent, "\n%s\n\n", volume.toJson().toStyledString().c_str());
    }
    AB_LOG_INFO(kComponent, "====================== dynamic volumes ======================");
    for (const VolumeInfo& volume : m_dynamic_volumes) {
        AB_LOG_INFO(kComponent, "\n%s\n\n", volume.toJson().toStyledString().c_str());
    }
    if (!m_error_disks.empty()) {
        AB_LOG_INFO(kComponent, "====================== error disks ======================");
        for (const std::string& disk : m_error_disks) {
            AB_LOG_INFO(kComponent, "%s", disk.c_str());
        }
    }
}
