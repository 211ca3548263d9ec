// LVM volume groups of the host with their physical and logical volumes and the groups' metadata.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PvInfo {
    std::string name;
    std::string uuid;
    uint64_t size = 0;
};

struct LvInfo {
    std::string name;
    std::string uuid;
    // Empty after the scan; volume discovery fills it in.
    std::string file_system;
    uint64_t size = 0;
};

class VolumeGroup {
public:
    Json::Value toJson() const;
    // Reads the scalar members and appends the listed volumes to the lists already held.
    void fromJson(const Json::Value& json);

    int32_t extent_size = 0;
    int32_t mda_size = 0;
    uint64_t total_size = 0;
    std::string vg_name;
    std::string vg_uuid;
    std::vector<PvInfo> pv_list;
    std::vector<LvInfo> lv_list;
    // Base64 of the group's LVM text metadata; empty without logical volumes or when not captured.
    std::string metadata;
};

class VolumeGroupListImpl;

// The host's volume groups; copies are independent.
class VolumeGroupList {
public:
    VolumeGroupList();
    ~VolumeGroupList();
    VolumeGroupList(const VolumeGroupList& other);
    VolumeGroupList& operator=(const VolumeGroupList& other);

    // Appends every group that LVM reports; failures are only logged.
    void initialize();
    std::vector<VolumeGroup>& getList();
    const std::vector<VolumeGroup>& getList() const;
    // Replaces the list by the groups of the array.
    void fromJson(const Json::Value& json);
    Json::Value toJson() const;
    void clear();
    void dump() const;

private:
    std::unique_ptr<VolumeGroupListImpl> _impl;
};

// The group's metadata text as vgcfgbackup writes it; empty on failure.
std::string backupMetadataToContent(const std::string& vg_name);
// The name of the first group with a physical volume of exactly that path; empty when none.
std::string getVGNameByPV(const std::vector<VolumeGroup>& groups, const std::string& pv_name);
