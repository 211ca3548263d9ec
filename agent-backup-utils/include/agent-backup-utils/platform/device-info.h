// The host's identity and operating-system facts.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace agentbackuputils {

class DeviceInfoImpl;

// The host's identity and operating-system facts, gathered by `initialize` and kept until the next
// `initialize`. Getters return copies and never gather anything themselves.
class DeviceInfo {
public:
    static DeviceInfo& getInstance();

    // 0, or -1 when no device uuid can be formed or the kernel cannot be asked.
    int initialize();

    int getCpuNumber() const;
    // Total RAM in MiB.
    int getMemorySize() const;
    // Distribution name followed by " (64-bit)" or " (32-bit)".
    std::string getOsVersion() const;
    // Major and minor number of the kernel release, such as "5.15"; "0.0" when it has none.
    std::string getKernelVersion() const;
    std::string getOsDistro() const;
    // "x64", "x86", or the architecture named after the kernel's machine type.
    std::string getOsArch() const;
    std::string getUuid() const;
    std::vector<std::string> getMAC() const;
    std::string getFullKernelVersion() const;
    std::string getMachineId() const;

    // Every IPv4 and IPv6 address of the host's interfaces, read at each call.
    static std::vector<std::string> getIpList();

    DeviceInfo(const DeviceInfo&) = delete;
    DeviceInfo& operator=(const DeviceInfo&) = delete;

private:
    DeviceInfo();
    ~DeviceInfo();

    std::unique_ptr<DeviceInfoImpl> m_impl;
};

} // namespace agentbackuputils
