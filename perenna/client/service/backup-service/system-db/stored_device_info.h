// The device's identity as the system database keeps it in its single `device_table` row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct StoredDeviceInfo {
    std::vector<std::string> mac_addresses;
    std::string bios_uuid;
    std::string disk_uuid;
    std::string device_name;
    std::string ip_address;
    std::string agent_version;
    std::string os_version;
    std::string kernel_version;
    int32_t time_offset = 0;
};
