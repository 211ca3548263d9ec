#include <agent-backup-utils/platform/linux/block-device-name.h>
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <libfdisk/libfdisk.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

struct ContextUnref {
    void operator()(fdisk_context* context) const { fdisk_unref_context(context); }
};
struct CharFree {
    void operator()(char* text) const { std::free(text); }
};

} // namespace

int getDiskIdentifier(const std::string& disk, std::string& identifier)
{
    if (::access(disk.c_str(), F_OK) != 0) {
        AB_LOG_INFO(kComponent, "acces device %s error", disk.c_str());
        return -1;
    }
    const std::unique_ptr<fdisk_context, ContextUnref> context(fdisk_new_context());
    if (!context) {
        AB_LOG_ERR(kComponent, "cannot create new fdisk contex");
        return -1;
    }
    // Reading the label must never open the disk for writing.
    if (fdisk_assign_device(context.get(), disk.c_str(), 1) != 0) {
        AB_LOG_ERR(kComponent, "assign logical volume device error");
        return -1;
    }
    if (!fdisk_has_label(context.get())) {
        AB_LOG_INFO(kComponent, "%s not found disk label", disk.c_str());
        return 1;
    }
    char* raw = nullptr;
    const int result = fdisk_get_disklabel_id(context.get(), &raw);
    const std::unique_ptr<char, CharFree> id(raw);
    if (result != 0 || !id || *id == '\0') {
        return -1;
    }
    identifier = id.get();
    return 0;
}

std::string getDiskUuid(const std::string& bdev)
{
    const BlockDeviceParser parser(bdev);
    std::string identifier;
    const int result = getDiskIdentifier("/dev/" + parser.getImgName(), identifier);
    return result == 0 || result == 1 ? identifier : std::string();
}

} // namespace agentbackuputils
