#include <agent-backup-utils/platform/device-info.h>
#include <agent-backup-utils/platform/linux/network.h>

#include "platform/linux/os-facts.h"

#include <palisor/testing/isolation.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using agentbackuputils::DeviceInfo;
namespace osfacts = agentbackuputils::osfacts;

namespace {

TEST(DeviceInfoParsing, OsRelease)
{
    struct Case {
        const char* text;
        const char* id;
        int version;
    };
    const Case cases[] = {
        {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\nVERSION_ID=\"22.04\"\n", "ubuntu", 22},
        {"VERSION_ID=22.04\nID=\"ubuntu\"\n", "ubuntu", 22},
        {"ID=\"rhel\"\nVERSION_ID=\"8.6\"\n", "rhel", 8},
        {"ID=\"sles\"\nVERSION_ID=\"15.4\"\n", "sles", 15},
        // No version id: the file is read to its end and the version stays as it was.
        {"ID=debian\nVERSION=\"13 (trixie)\"\nVERSION_CODENAME=trixie\n", "debian", -1},
        {"ID=\nVERSION_ID=\n", "", 0},
        // The first id and version found win once both are known.
        {"ID=rocky\nVERSION_ID=9.3\nID=other\n", "rocky", 9},
        {"VERSION_ID=abc\nID=x\n", "x", 0},
        {"", "unchanged", -1},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        std::string id = "unchanged";
        int version = -1;
        osfacts::parseOsRelease(in, id, version);
        EXPECT_EQ(id, c.id) << c.text;
        EXPECT_EQ(version, c.version) << c.text;
    }
}

TEST(DeviceInfoParsing, DistributionNames)
{
    struct Case {
        const char* id;
        int version;
        const char* name;
    };
    const Case cases[] = {
        {"ubuntu", 22, "Ubuntu 22.04"},
        {"ubuntu", 24, "Ubuntu 24.04"},
        {"ubuntu", 21, "Ubuntu"},
        {"centos", 4, "CentOS 4/5"},
        {"centos", 5, "CentOS"},
        {"centos", 9, "CentOS Stream 9"},
        {"rhel", 2, "RedHat Enterprise 2"},
        {"rhel", 10, "RedHat Enterprise 10"},
        {"rhel", 1, "RedHat Enterprise"},
        {"rhel", 11, "RedHat Enterprise"},
        {"sles", 8, "SUSE Enterprise 8/9"},
        {"sles", 15, "SUSE Enterprise 15"},
        {"sles", 13, "SUSE Enterprise"},
        {"fedora", 30, "RedHat Fedora 30"},
        {"fedora", 41, "RedHat Fedora"},
        {"debian", 12, "Debian 12"},
        {"debian", 3, "Debian"},
        {"ol", 9, "Oracle 9"},
        {"ol", 5, "Oracle"},
        {"rocky", 9, "Linux"},
        {"", 0, "Linux"},
        {"Ubuntu", 22, "Linux"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(osfacts::mapOsDistro(c.id, c.version), c.name) << c.id << " " << c.version;
    }
}

TEST(DeviceInfoParsing, KernelVersions)
{
    const std::pair<const char*, const char*> cases[] = {
        {"4.18.0-477.el8.x86_64", "4.18"},
        {"5.15.0-91-generic", "5.15"},
        {"5.15", "5.15"},
        {"6.1.0-18-amd64", "6.1"},
        {"v10.2rc1", "10.2"},
        {"5", "0.0"},
        {"", "0.0"},
        {"5.x", "0.0"},
    };
    for (const auto& [release, version] : cases) {
        EXPECT_EQ(osfacts::parseKernelVersion(release), version) << release;
    }
}

TEST(DeviceInfoParsing, MachineTypes)
{
    struct Case {
        const char* machine;
        const char* arch;
        bool is_64_bit;
    };
    const Case cases[] = {
        {"x86_64", "x64", true},    {"i686", "x86", false},       {"i386", "x86", false},
        {"aarch64", "arm64", true}, {"armv7l", "armv7l", false},  {"ppc64le", "ppc64le", true},
        {"s390x", "s390x", true},   {"riscv64", "riscv64", true},
    };
    for (const Case& c : cases) {
        const osfacts::MachineType type = osfacts::mapMachineType(c.machine);
        EXPECT_EQ(type.arch, c.arch) << c.machine;
        EXPECT_EQ(type.is_64_bit, c.is_64_bit) << c.machine;
    }
}

TEST(DeviceInfoParsing, MemoryUnitIsApplied)
{
    EXPECT_EQ(osfacts::memorySizeMiB(1ULL << 30, 1), 1024);
    EXPECT_EQ(osfacts::memorySizeMiB(262144, 4096), 1024);
    EXPECT_EQ(osfacts::memorySizeMiB(3 * (1ULL << 20) - 1, 1), 2);
    EXPECT_EQ(osfacts::memorySizeMiB(0, 0), 0);
    EXPECT_EQ(osfacts::memorySizeMiB(UINT64_MAX, 4096), INT_MAX);
}

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

// The first MAC address that can serve as a device id, if any.
std::optional<std::string> usableMac()
{
    const std::vector<std::string> macs = agentbackuputils::network::getMAC();
    if (macs.empty() || macs.front() == "getMAC error") {
        return std::nullopt;
    }
    return macs.front();
}

TEST(DeviceInfoTest, FactsOfThisMachine)
{
    DeviceInfo& info = DeviceInfo::getInstance();
    const bool has_id = usableMac() || !firstLine("/sys/devices/virtual/dmi/id/product_uuid").empty();
    ASSERT_EQ(info.initialize(), has_id ? 0 : -1);
    if (!has_id) {
        GTEST_SKIP() << "this machine has neither a BIOS uuid nor a MAC address";
    }
    struct utsname names {};
    ASSERT_EQ(::uname(&names), 0);
    EXPECT_EQ(info.getFullKernelVersion(), names.release);
    EXPECT_EQ(std::string(names.release).rfind(info.getKernelVersion() + ".", 0), 0u) << info.getKernelVersion();
    EXPECT_EQ(info.getCpuNumber(), static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_GT(info.getCpuNumber(), 0);

    std::ifstream meminfo("/proc/meminfo");
    std::string label;
    long total_kib = 0;
    meminfo >> label >> total_kib;
    ASSERT_EQ(label, "MemTotal:");
    EXPECT_EQ(info.getMemorySize(), total_kib / 1024);

    if (std::string(names.machine) == "x86_64") {
        EXPECT_EQ(info.getOsArch(), "x64");
        EXPECT_EQ(info.getOsVersion(), info.getOsDistro() + " (64-bit)");
    }
    std::ifstream os_release("/etc/os-release");
    std::string line;
    std::string id;
    std::string version_id;
    while (std::getline(os_release, line)) {
        if (line.rfind("ID=", 0) == 0) {
            id = line.substr(3);
        } else if (line.rfind("VERSION_ID=", 0) == 0) {
            version_id = line.substr(11);
        }
    }
    if (id == "debian") {
        version_id.erase(std::remove(version_id.begin(), version_id.end(), '"'), version_id.end());
        EXPECT_EQ(info.getOsDistro(), "Debian " + version_id.substr(0, version_id.find('.')));
    }
    EXPECT_EQ(info.getMachineId(), firstLine("/etc/machine-id"));
    EXPECT_FALSE(info.getUuid().empty());
    EXPECT_EQ(info.getMAC(), agentbackuputils::network::getMAC());

    const std::vector<std::string> addresses = DeviceInfo::getIpList();
    EXPECT_TRUE(std::find(addresses.begin(), addresses.end(), "127.0.0.1") != addresses.end() ||
                std::find(addresses.begin(), addresses.end(), "::1") != addresses.end());
}

void writeOrRemove(const std::string& path, const std::optional<std::string>& content)
{
    if (content) {
        std::ofstream(path, std::ios::trunc) << *content;
    } else {
        ::unlink(path.c_str());
    }
}

// The device uuid from the BIOS uuid and the custom prefix, with the host's files replaced inside a
// private mount namespace.
TEST(DeviceInfoTest, UuidFromBiosUuidAndCustomPrefix)
{
    palisor::testing::runInPrivateMounts({"/etc/Zelmora", "/sys/devices/virtual"}, [] {
        const std::string machine_id = "/etc/Zelmora/.machine-id";
        std::ofstream(machine_id) << "0123abcd\n";
        if (::access("/etc/machine-id", F_OK) != 0) {
            GTEST_SKIP() << "no /etc/machine-id to stand in for";
        }
        ASSERT_EQ(::mount(machine_id.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mkdir("/sys/devices/virtual/dmi", 0755), 0);
        ASSERT_EQ(::mkdir("/sys/devices/virtual/dmi/id", 0755), 0);
        ASSERT_EQ(::setenv("ABU_SITE_PREFIX", "site7", 1), 0);
        ::unsetenv("ABU_UNSET_PREFIX");

        const std::optional<std::string> mac = usableMac();
        struct Case {
            std::optional<std::string> config;
            std::optional<std::string> bios_uuid;
            std::optional<std::string> uuid; // nullopt: initialize fails
        };
        const Case cases[] = {
            {std::nullopt, "4c4c4544-00aa\n", "4C4C4544-00AA"},
            {"CustomUUIDPrefix=abc\n", "ab-cd", "ABC--AB-CD"},
            {"Other=1\nCustomUUIDPrefix=abc\n", "ab-cd", "AB-CD"},
            {"CustomUUIDPrefix=$ABU_SITE_PREFIX\n", "ab-cd", "SITE7--AB-CD"},
            {"CustomUUIDPrefix=$ABU_UNSET_PREFIX\n", "ab-cd", "$ABU_UNSET_PREFIX--AB-CD"},
            {"CustomUUIDPrefix=$\n", "ab-cd", "$--AB-CD"},
            {"CustomUUIDPrefix=$ZelmMachineGUID\n", "ab-cd", "0123ABCD--AB-CD"},
            {"CustomUUIDPrefix=xyz\n", std::nullopt, "XYZ--"},
            {std::nullopt, std::nullopt, mac},
        };
        DeviceInfo& info = DeviceInfo::getInstance();
        for (const Case& c : cases) {
            writeOrRemove("/etc/Zelmora/PalisorAgentCustom.conf", c.config);
            writeOrRemove("/sys/devices/virtual/dmi/id/product_uuid", c.bios_uuid);
            const std::string shown = c.config.value_or("(no config)") + " / " + c.bios_uuid.value_or("(no bios)");
            EXPECT_EQ(info.initialize(), c.uuid ? 0 : -1) << shown;
            EXPECT_EQ(info.getUuid(), c.uuid.value_or("")) << shown;
        }
    });
}

TEST(DeviceInfoTest, MachineGuidPrefixRegeneratesAnEmptyMachineId)
{
    if (::access("/usr/bin/systemd-machine-id-setup", X_OK) != 0) {
        GTEST_SKIP() << "systemd-machine-id-setup is not installed";
    }
    palisor::testing::runInPrivateMounts({"/etc/Zelmora", "/sys/devices/virtual"}, [] {
        const std::string machine_id = "/etc/Zelmora/.machine-id";
        std::ofstream(machine_id).flush();
        if (::access("/etc/machine-id", F_OK) != 0) {
            GTEST_SKIP() << "no /etc/machine-id to stand in for";
        }
        ASSERT_EQ(::mount(machine_id.c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(::mkdir("/sys/devices/virtual/dmi", 0755), 0);
        ASSERT_EQ(::mkdir("/sys/devices/virtual/dmi/id", 0755), 0);
        std::ofstream("/sys/devices/virtual/dmi/id/product_uuid") << "ab-cd\n";
        std::ofstream("/etc/Zelmora/PalisorAgentCustom.conf") << "CustomUUIDPrefix=$ZelmMachineGUID\n";

        DeviceInfo& info = DeviceInfo::getInstance();
        ASSERT_EQ(info.initialize(), 0);
        const std::string generated = firstLine(machine_id);
        ASSERT_FALSE(generated.empty());
        EXPECT_EQ(info.getUuid(), upper(generated) + "--AB-CD");
        EXPECT_EQ(info.getMachineId(), generated);
    });
}

} // namespace
