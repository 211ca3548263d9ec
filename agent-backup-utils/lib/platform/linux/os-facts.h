#pragma once

#include <cstdint>
#include <istream>
#include <string>

// Pure conversions of the facts the kernel and /etc/os-release report into the device
// information's values.
namespace agentbackuputils::osfacts {

// Reads "ID=" and "VERSION_ID=" lines until both were seen; the version is the integer part of
// the version id (22.04 gives 22). Values not found leave `id` and `version` unchanged.
void parseOsRelease(std::istream& in, std::string& id, int& version);

// The distribution's display name for an os-release id and major version; "Linux" when unknown.
std::string mapOsDistro(const std::string& id, int version);

// "major.minor" of a kernel release such as 5.15.0-91-generic; "0.0" when it has no such pair.
std::string parseKernelVersion(const std::string& release);

struct MachineType {
    std::string arch;
    bool is_64_bit = false;
};

// The architecture name and word size of the kernel's machine type (uname -m).
MachineType mapMachineType(const std::string& machine);

// Total RAM in MiB from sysinfo's figure counted in units of `mem_unit` bytes.
int memorySizeMiB(uint64_t total_ram, uint32_t mem_unit);

} // namespace agentbackuputils::osfacts
