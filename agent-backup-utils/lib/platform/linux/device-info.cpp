#include <agent-backup-utils/platform/device-info.h>

#include "os-facts.h"
#include "utils/result.h"

#include <agent-backup-utils/platform/linux/network.h>
#include <agent-backup-utils/platform/unix/executor.h>
#include <agent-backup-utils/utils/log.h>

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string_view>
#include <thread>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kCustomConfigPath = "/etc/Zelmora/PalisorAgentCustom.conf";
constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr const char* kProductUuidPath = "/sys/devices/virtual/dmi/id/product_uuid";
constexpr const char* kOsReleasePath = "/etc/os-release";
constexpr const char* kMachineIdSetup = "/usr/bin/systemd-machine-id-setup";
constexpr const char* kMachineGuidName = "ZelmMachineGUID";
// What the MAC listing answers when the interfaces cannot be listed; never an identity.
constexpr const char* kMacListError = "getMAC error";

bool fileExists(const char* path)
{
    return ::access(path, F_OK) == 0;
}

// The first line of a small file; an empty file is a failure too.
Result<std::string> readFirstLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return Failure{"open", errno};
    }
    char buffer[1024];
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    const int error = count < 0 ? errno : 0;
    ::close(fd);
    if (count <= 0) {
        return Failure{"read", error};
    }
    std::string text(buffer, ::strnlen(buffer, static_cast<size_t>(count)));
    return text.substr(0, text.find('\n'));
}

void logUnreadable(const std::string& path, const Failure& failure)
{
    if (std::string_view(failure.call) == "open") {
        AB_LOG_ERR(kComponent, "failed to read from %s(%d)", path.c_str(), failure.error);
    } else {
        AB_LOG_ERR(kComponent, "failed to read from file %s(%d)", path.c_str(), failure.error);
    }
}

// The first line of a file whose absence only leaves a fact unknown; empty then.
std::string readConfigFile(const std::string& path)
{
    Result<std::string> line = readFirstLine(path);
    if (!line) {
        logUnreadable(path, line.failure());
        return {};
    }
    return std::move(*line);
}

void getOSInfo(std::string& id, int& version)
{
    std::ifstream in(kOsReleasePath);
    if (!in) {
        AB_LOG_ERR(kComponent, "failed to read distro from /etc/os-release");
        return;
    }
    osfacts::parseOsRelease(in, id, version);
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return text;
}

bool runMachineIdSetup()
{
    const std::atomic<bool> abort{false};
    Executor executor;
    executor.setAbortflag(&abort);
    return executor.executeArgv({kMachineIdSetup}, 1, 0, false, false).return_code == 0;
}

} // namespace

class DeviceInfoImpl {
public:
    int initialize();

    // Guards the device facts below, gathered once by initialize.
    mutable std::mutex m_mutex;
    int m_cpu_number = 0;
    int m_memory_size = 0;
    std::string m_os_version;
    std::string m_kernel_version;
    std::string m_os_distro;
    bool m_is_64_bit = false;
    std::string m_os_arch;
    std::string m_uuid_prefix;
    std::string m_bios_uuid;
    std::string m_uuid;
    std::string m_full_kernel_version;
    std::vector<std::string> m_macs;
    std::string m_machine_id;

private:
    void initializeBiosUuid();
    void initializeUuidPrefix();
};

void DeviceInfoImpl::initializeBiosUuid()
{
    m_bios_uuid = readConfigFile(kProductUuidPath);
    if (!m_bios_uuid.empty()) {
        AB_LOG_INFO(kComponent, "product_uuid is: %s", m_bios_uuid.c_str());
    }
}

void DeviceInfoImpl::initializeUuidPrefix()
{
    m_uuid_prefix.clear();
    if (!fileExists(kCustomConfigPath)) {
        return;
    }
    const std::string key = "CustomUUIDPrefix=";
    const std::string line = readConfigFile(kCustomConfigPath);
    if (line.compare(0, key.size(), key) != 0) {
        AB_LOG_INFO(kComponent, "read key header is not CustomUUIDPrefix");
        return;
    }
    const std::string value = line.substr(key.size());
    if (value.empty() || value.front() != '$') {
        m_uuid_prefix = value;
        return;
    }
    const std::string name = value.substr(1);
    if (name.empty()) {
        m_uuid_prefix = value;
    } else if (name == kMachineGuidName) {
        const Result<std::string> machine_id = readFirstLine(kMachineIdPath);
        m_uuid_prefix = machine_id ? *machine_id : std::string();
        if (m_uuid_prefix.empty()) {
            AB_LOG_INFO(kComponent, "Failed to get  %s, regenerate one.", name.c_str());
            if (runMachineIdSetup()) {
                m_uuid_prefix = readConfigFile(kMachineIdPath);
            } else {
                AB_LOG_ERR(kComponent, "Failed to generate %s.", kMachineIdPath);
            }
        }
    } else if (const char* env = std::getenv(name.c_str())) {
        m_uuid_prefix = env;
    } else {
        AB_LOG_INFO(kComponent, "cannot get env val of $%s", name.c_str());
        m_uuid_prefix = value;
    }
}

int DeviceInfoImpl::initialize()
{
    std::lock_guard lock(m_mutex);
    m_macs = network::getMAC();
    initializeBiosUuid();
    initializeUuidPrefix();
    m_bios_uuid = upperCase(m_bios_uuid);
    m_uuid_prefix = upperCase(m_uuid_prefix);
    m_uuid = m_uuid_prefix.empty() ? m_bios_uuid : m_uuid_prefix + "--" + m_bios_uuid;
    AB_LOG_INFO(kComponent, "UUID is NOW %s", m_uuid.c_str());
    if (m_uuid.empty()) {
        AB_LOG_WARNING(kComponent, "UUID is empty, use mac address");
        if (!m_macs.empty() && m_macs.front() != kMacListError) {
            m_uuid = m_macs.front();
        }
    }
    if (m_uuid.empty()) {
        AB_LOG_ERR(kComponent, "Get UUID failed");
        return -1;
    }

    struct utsname names {};
    if (::uname(&names) != 0) {
        AB_LOG_ERR(kComponent, "failed to get uname");
        return -1;
    }
    struct sysinfo system_info {};
    if (::sysinfo(&system_info) != 0) {
        AB_LOG_ERR(kComponent, "failed to get sysinfo");
        return -1;
    }

    std::string distro_id;
    int distro_version = 0;
    if (fileExists(kOsReleasePath)) {
        getOSInfo(distro_id, distro_version);
    } else if (fileExists("/etc/centos-release")) {
        distro_id = "centos";
        distro_version = 6;
    } else if (fileExists("/etc/redhat-release")) {
        distro_id = "rhel";
        distro_version = 6;
    }
    m_machine_id = readConfigFile(kMachineIdPath);
    m_full_kernel_version = names.release;
    m_os_distro = osfacts::mapOsDistro(distro_id, distro_version);
    m_cpu_number = static_cast<int>(std::thread::hardware_concurrency());
    m_memory_size = osfacts::memorySizeMiB(system_info.totalram, system_info.mem_unit);
    const osfacts::MachineType machine = osfacts::mapMachineType(names.machine);
    m_is_64_bit = machine.is_64_bit;
    m_os_arch = machine.arch;
    m_kernel_version = osfacts::parseKernelVersion(m_full_kernel_version);
    m_os_version = m_os_distro + (m_is_64_bit ? " (64-bit)" : " (32-bit)");
    return 0;
}

DeviceInfo::DeviceInfo() : m_impl(std::make_unique<DeviceInfoImpl>()) {}

DeviceInfo::~DeviceInfo() = default;

DeviceInfo& DeviceInfo::getInstance()
{
    static DeviceInfo instance;
    return instance;
}

int DeviceInfo::initialize()
{
    return m_impl->initialize();
}

namespace {

template <typename T> T lockedCopy(const DeviceInfoImpl& impl, const T& field)
{
    std::lock_guard lock(impl.m_mutex);
    return field;
}

} // namespace

int DeviceInfo::getCpuNumber() const
{
    return lockedCopy(*m_impl, m_impl->m_cpu_number);
}

int DeviceInfo::getMemorySize() const
{
    return lockedCopy(*m_impl, m_impl->m_memory_size);
}

std::string DeviceInfo::getOsVersion() const
{
    return lockedCopy(*m_impl, m_impl->m_os_version);
}

std::string DeviceInfo::getKernelVersion() const
{
    return lockedCopy(*m_impl, m_impl->m_kernel_version);
}

std::string DeviceInfo::getOsDistro() const
{
    return lockedCopy(*m_impl, m_impl->m_os_distro);
}

std::string DeviceInfo::getOsArch() const
{
    return lockedCopy(*m_impl, m_impl->m_os_arch);
}

std::string DeviceInfo::getUuid() const
{
    return lockedCopy(*m_impl, m_impl->m_uuid);
}

std::vector<std::string> DeviceInfo::getMAC() const
{
    return lockedCopy(*m_impl, m_impl->m_macs);
}

std::string DeviceInfo::getFullKernelVersion() const
{
    return lockedCopy(*m_impl, m_impl->m_full_kernel_version);
}

std::string DeviceInfo::getMachineId() const
{
    return lockedCopy(*m_impl, m_impl->m_machine_id);
}

std::vector<std::string> DeviceInfo::getIpList()
{
    std::vector<std::string> addresses;
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        AB_LOG_ERR(kComponent, "failed to get ifaddrs(%d)", errno);
        return addresses;
    }
    const std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> release(list, ::freeifaddrs);
    for (const struct ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) {
            continue;
        }
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) {
            continue;
        }
        const socklen_t length = family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        char host[1024];
        const int result = ::getnameinfo(entry->ifa_addr, length, host, sizeof(host), nullptr, 0, NI_NUMERICHOST);
        if (result != 0) {
            AB_LOG_ERR(kComponent, "failed to get name info(%d)", result == EAI_SYSTEM ? errno : result);
            continue;
        }
        addresses.emplace_back(host);
    }
    return addresses;
}

} // namespace agentbackuputils
