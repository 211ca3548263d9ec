#pragma once

#include <Volume-Info-Manager/platform/linux/volume-group.h>

#include <json/value.h>

#include <mutex>
#include <vector>

// The volume group list behind VolumeGroupList, filled from the LVM tools' JSON reports.
class VolumeGroupListImpl {
public:
    // Appends the groups that `vgs`, `pvs` and `lvs` report; holds m_mutex for the whole scan.
    void initialize();
    void fromJson(const Json::Value& json);
    Json::Value toJson() const;
    void dump() const;

    std::vector<VolumeGroup> volume_group_list;

private:
    // Orders concurrent scans of one process.
    static std::mutex m_mutex;
};
