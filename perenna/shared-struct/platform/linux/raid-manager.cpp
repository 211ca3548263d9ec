#include "platform/linux/raid-manager.h"

#include <fcntl.h>
#include <glob.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent-backup-utils/platform/linux/fs/unique-fd.h"
#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kComponent = "raid_debug";

// glob results in their default sorted order, released on scope exit.
class Glob {
public:
    explicit Glob(const std::string& pattern) : _result(::glob(pattern.c_str(), 0, nullptr, &_glob)) {}
    ~Glob() { ::globfree(&_glob); }
    Glob(const Glob&) = delete;
    Glob& operator=(const Glob&) = delete;

    int result() const { return _result; }
    size_t size() const { return _glob.gl_pathc; }
    std::string operator[](size_t index) const { return _glob.gl_pathv[index]; }

private:
    glob_t _glob{};
    int _result;
};

void logArrayInfo(const mdu_array_info_t& info)
{
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: patch_version: %d\n", info.patch_version);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: size: %d\n", info.size);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: nr_disks: %d\n", info.nr_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: raid_disks: %d\n", info.raid_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: md_minor: %d\n", info.md_minor);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: not_persistent: %d\n", info.not_persistent);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: utime: %u\n", info.utime);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: state: %d\n", info.state);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: active_disks: %d\n", info.active_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: working_disks: %d\n", info.working_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: failed_disks: %d\n", info.failed_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: spare_disks: %d\n", info.spare_disks);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: layout: %d\n", info.layout);
    PERENNA_LOG_DEBUG(kComponent, "ioctl context: chunk_size: %d\n", info.chunk_size);
}

} // namespace

int RaidManager::scan()
{
    const Glob arrays("/sys/block/md*");
    if (arrays.result() != 0) {
        PERENNA_LOG_ERROR(kComponent, "glob failed, ret %d\n", arrays.result());
        return -1;
    }
    for (size_t i = 0; i < arrays.size(); ++i) {
        const std::string path = arrays[i];
        int id = 0;
        if (std::sscanf(path.c_str(), "/sys/block/md%d", &id) != 1) {
            PERENNA_LOG_ERROR(kComponent, "Failed to parse raid path %s, partition on md? errno=%m", path.c_str());
            continue;
        }
        RaidInfo raid;
        if (fillRaid(id, raid) < 0) {
            PERENNA_LOG_ERROR(kComponent, "fill raid failed\n");
            continue;
        }
        _raids.push_back(std::move(raid));
    }
    return 0;
}

int RaidManager::fillRaid(int id, RaidInfo& raid)
{
    const std::string device = "/dev/md" + std::to_string(id);
    const agentbackuputils::UniqueFd fd(::open(device.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        PERENNA_LOG_ERROR(kComponent, "open raid failed. id:%d\n", id);
        return -1;
    }

    mdu_array_info_t info{};
    if (::ioctl(fd.get(), GET_ARRAY_INFO, &info) != 0) {
        PERENNA_LOG_ERROR(kComponent, "ioctl failed, raid path: %s, errno: %d\n", device.c_str(), errno);
        return -1;
    }
    raid.id = id;
    raid.path = device;
    raid.raid_level = info.level;

    uint64_t size = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &size) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to ioctl for raid size, raid path: %s, errno: %d", device.c_str(), errno);
        return -1;
    }
    raid.size = size;
    raid.major = info.major_version;
    raid.minor = info.minor_version;

    if (fillDevices(id, raid.devices) < 0) {
        PERENNA_LOG_ERROR(kComponent, "fill devices failed\n");
        return -1;
    }
    logArrayInfo(info);
    return 0;
}

int RaidManager::fillDevices(int id, std::vector<RaidDevice>& devices)
{
    devices.clear();
    const std::string prefix = "/sys/block/md" + std::to_string(id) + "/md/dev-";
    const Glob members(prefix + "*");
    if (members.result() != 0) {
        PERENNA_LOG_ERROR(kComponent, "glob failed, ret %d\n", members.result());
        return -1;
    }
    for (size_t i = 0; i < members.size(); ++i) {
        const std::string path = members[i];
        const std::unique_ptr<FILE, int (*)(FILE*)> slotFile(std::fopen((path + "/slot").c_str(), "re"), &std::fclose);
        if (!slotFile) {
            PERENNA_LOG_ERROR(kComponent, "open slot file failed, path: %s/slot\n", path.c_str());
            return -1;
        }
        char text[64] = {};
        if (std::fgets(text, sizeof(text), slotFile.get()) == nullptr) {
            text[0] = '\0';
        }
        text[std::strcspn(text, "\r\n")] = '\0';
        const int slot = std::strcmp(text, "none") == 0 ? -1 : std::atoi(text);
        devices.push_back({"/dev/" + path.substr(prefix.size()), slot});
    }
    return 0;
}

void RaidManager::clear()
{
    _raids.clear();
}

void RaidManager::fromJson(const Json::Value& json)
{
    _raids.clear();
    for (const Json::Value& element : json) {
        RaidInfo raid;
        raid.fromJson(element);
        _raids.push_back(std::move(raid));
    }
}

Json::Value RaidManager::toJson() const
{
    Json::Value array(Json::arrayValue);
    for (const RaidInfo& raid : _raids) {
        array.append(raid.toJson());
    }
    return array;
}

std::string RaidManager::toString() const
{
    return toJson().toStyledString();
}

bool RaidManager::findRaidByDevice(const std::string& device, RaidInfo& raid) const
{
    for (const RaidInfo& candidate : _raids) {
        for (const RaidDevice& member : candidate.devices) {
            if (member.path.find(device) != std::string::npos) {
                raid = candidate;
                return true;
            }
        }
    }
    return false;
}

std::string RaidManager::getRaidPathByDevice(const std::string& device) const
{
    RaidInfo raid;
    return findRaidByDevice(device, raid) ? raid.path : std::string();
}
