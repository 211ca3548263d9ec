/*
 * Forwards calls on the public manager to one discovery-state object, created together with the
 * manager and held through a shared pointer. Discovery, filtering, disk checks, alias lookup and
 * the dump run inside that object, while the plain getters and setters read or replace its members
 * directly. Getters return copies, so a caller that edits a list must hand it back through the
 * matching setter. No call here takes a lock.
 */
#include <Volume-Info-Manager/platform/linux/volume-info-manager.h>

#include "platform/linux/volume-info/volume-info-manager-linux-impl.h"

VolumeInfoManager::VolumeInfoManager() : _impl(std::make_shared<VolumeInfoManagerImpl>()) {}

int VolumeInfoManager::initialize()
{
    return _impl->initialize();
}

int VolumeInfoManager::applyDiskFilter(const DiskFilter& filter)
{
    return _impl->applyDiskFilter(filter);
}

DiskLayout VolumeInfoManager::getDiskLayout() const
{
    return _impl->m_disk_layout;
}

// Replaces the layout alone; the volume lists and groups are stored separately and are not
// adjusted to match it.
void VolumeInfoManager::setDiskLayout(const DiskLayout& layout)
{
    _impl->m_disk_layout = layout;
}

std::vector<VolumeInfo> VolumeInfoManager::getSimpleVolumes() const
{
    return _impl->m_basic_volumes;
}

void VolumeInfoManager::setSimpleVolumes(const std::vector<VolumeInfo>& volumes)
{
    _impl->m_basic_volumes = volumes;
}

std::vector<VolumeInfo> VolumeInfoManager::getDynamicVolumes() const
{
    return _impl->m_dynamic_volumes;
}

void VolumeInfoManager::setDynamicVolumes(const std::vector<VolumeInfo>& volumes)
{
    _impl->m_dynamic_volumes = volumes;
}

std::vector<VolumeInfo> VolumeInfoManager::getExcludesVolumes() const
{
    return _impl->m_excluded_volumes;
}

void VolumeInfoManager::setExcludesVolumes(const std::vector<VolumeInfo>& volumes)
{
    _impl->m_excluded_volumes = volumes;
}

std::vector<std::string> VolumeInfoManager::getErrorDisks() const
{
    return _impl->m_error_disks;
}

VolumeGroupList VolumeInfoManager::getVolumeGroupList() const
{
    return _impl->m_volume_groups;
}

void VolumeInfoManager::setVolumeGroupList(const std::vector<VolumeGroup>& groups)
{
    // The stored list is filled from JSON, so a group keeps only what toJson writes and fromJson
    // reads back. Starting from an array value makes an empty vector arrive as [] instead of null.
    Json::Value json(Json::arrayValue);
    for (const VolumeGroup& group : groups) {
        json.append(group.toJson());
    }
    _impl->m_volume_groups.fromJson(json);
}

bool VolumeInfoManager::isSystemMbr() const
{
    return _impl->m_system_is_mbr;
}

void VolumeInfoManager::setIsSystemMbr(bool is_mbr)
{
    _impl->m_system_is_mbr = is_mbr;
}

std::vector<VolumeInfo> VolumeInfoManager::getMountedVolumes() const
{
    return _impl->getMountedVolumes();
}

std::string VolumeInfoManager::getVolumeAliasByName(const std::string& volume_name) const
{
    return _impl->getVolumeAliasByName(volume_name);
}

int VolumeInfoManager::checkDisk(const std::string& device)
{
    return _impl->checkDisk(device);
}

void VolumeInfoManager::dump() const
{
    _impl->dump();
}
