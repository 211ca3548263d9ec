#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <blkid/blkid.h>
#include <libmount/libmount.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

struct ProbeFree {
    void operator()(blkid_struct_probe* probe) const { blkid_free_probe(probe); }
};
using Probe = std::unique_ptr<blkid_struct_probe, ProbeFree>;

struct CharFree {
    void operator()(char* text) const { std::free(text); }
};

struct MountCacheUnref {
    void operator()(libmnt_cache* cache) const { mnt_unref_cache(cache); }
};

struct BlkidCachePut {
    void operator()(blkid_struct_cache* cache) const { blkid_put_cache(cache); }
};

Probe openProbe(const std::string& bdev)
{
    Probe probe(blkid_new_probe_from_filename(bdev.c_str()));
    if (!probe) {
        AB_LOG_ERR(kComponent, "failed to get probe from %s(%d)", bdev.c_str(), errno);
    }
    return probe;
}

} // namespace

int getBlockDeviceSize(const std::string& bdev, uint64_t& size)
{
    const Probe probe = openProbe(bdev);
    if (!probe) {
        return -1;
    }
    const blkid_loff_t probed = blkid_probe_get_size(probe.get());
    if (probed < 0) {
        AB_LOG_ERR(kComponent, "failed to get probe size from %s(%d)", bdev.c_str(), errno);
        return -1;
    }
    size = static_cast<uint64_t>(probed);
    return 0;
}

int getBaseBlockDevicePath(const std::string& bdev, std::string& base_bdev)
{
    const std::string path = bdev.find("/dev/") == std::string::npos ? "/dev/" + bdev : bdev;
    const Probe probe = openProbe(path);
    if (!probe) {
        return -1;
    }
    const std::unique_ptr<char, CharFree> name(blkid_devno_to_devname(blkid_probe_get_wholedisk_devno(probe.get())));
    if (!name) {
        return -1;
    }
    base_bdev = name.get();
    return 0;
}

void getFileSystem(const std::string& bdev, std::string& fs_type)
{
    fs_type.clear();
    int ambiguous = 0;
    const std::unique_ptr<char, CharFree> type(mnt_get_fstype(bdev.c_str(), &ambiguous, nullptr));
    if (type) {
        fs_type = type.get();
    }
}

void getVolumeName(const std::string& bdev, std::string& volume_name)
{
    const std::unique_ptr<libmnt_cache, MountCacheUnref> cache(mnt_new_cache());
    if (!cache || mnt_cache_read_tags(cache.get(), bdev.c_str()) != 0) {
        AB_LOG_ERR(kComponent, "Cannot get tags of device %s", bdev.c_str());
        return;
    }
    if (const char* uuid = mnt_cache_find_tag_value(cache.get(), bdev.c_str(), "UUID")) {
        volume_name = uuid;
    }
}

int getFSBlockDevicePath(std::vector<std::string>& bdevs)
{
    blkid_cache raw = nullptr;
    // Backed by /dev/null: no cache file is read or kept.
    if (blkid_get_cache(&raw, "/dev/null") < 0 || !raw) {
        AB_LOG_ERR(kComponent, "failed to get cache");
        return -1;
    }
    const std::unique_ptr<blkid_struct_cache, BlkidCachePut> cache(raw);
    if (blkid_probe_all(cache.get()) < 0) {
        return -1;
    }
    blkid_dev_iterate iter = blkid_dev_iterate_begin(cache.get());
    blkid_dev dev = nullptr;
    while (iter && blkid_dev_next(iter, &dev) == 0 && dev) {
        bdevs.emplace_back(blkid_dev_devname(dev));
    }
    blkid_dev_iterate_end(iter);
    return 0;
}

int getRootBlockDevice(std::string& bdev)
{
    std::vector<std::string> bdevs;
    if (getFSBlockDevicePath(bdevs) != 0) {
        AB_LOG_ERR(kComponent, "failed to get disk block device path");
        return -1;
    }
    for (const std::string& candidate : bdevs) {
        std::string mount_path;
        if (getMountPath(candidate, mount_path) == 0 && mount_path == "/") {
            bdev = candidate;
            break;
        }
    }
    return 0;
}

} // namespace agentbackuputils
