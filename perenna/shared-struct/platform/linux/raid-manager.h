// The host's Linux software-RAID (md) arrays, read from sysfs and the arrays' device nodes.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

#include "platform/linux/raid-info.h"

class RaidManager {
public:
    // Appends every array that can be read; -1 when no array directory can be listed.
    int scan();
    // 0, or -1 (logged) with `raid` possibly half filled.
    static int fillRaid(int id, RaidInfo& raid);
    // The members of array `id` in sysfs order; -1 (logged) when they cannot all be read.
    static int fillDevices(int id, std::vector<RaidDevice>& devices);

    void clear();
    void fromJson(const Json::Value& json);
    Json::Value toJson() const;
    std::string toString() const;

    // The first array with a member whose path contains `device`.
    bool findRaidByDevice(const std::string& device, RaidInfo& raid) const;
    std::string getRaidPathByDevice(const std::string& device) const;

private:
    std::vector<RaidInfo> _raids;
};
