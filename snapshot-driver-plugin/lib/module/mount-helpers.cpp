#include "zelmsnap/mount-helpers.h"

#include <blkid/blkid.h>
#include <libmount/libmount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace zelmsnap {

namespace {

std::string prettyPath(const char* path)
{
    if (!path) {
        return "";
    }
    char* pretty = mnt_pretty_path(path, nullptr);
    if (!pretty) {
        return "";
    }
    std::string result = pretty;
    std::free(pretty);
    return result;
}

} // namespace

int getMountList(std::vector<MountEntry>& list)
{
    std::unique_ptr<libmnt_context, decltype(&mnt_free_context)> context(mnt_new_context(), mnt_free_context);
    std::unique_ptr<libmnt_iter, decltype(&mnt_free_iter)> iter(mnt_new_iter(MNT_ITER_FORWARD), mnt_free_iter);
    libmnt_table* table = nullptr;
    if (!context || !iter || mnt_context_get_mtab(context.get(), &table) != 0 || !table) {
        return -1;
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table, iter.get(), &fs) == 0) {
        MountEntry entry;
        entry.id = mnt_fs_get_id(fs);
        entry.parent_id = mnt_fs_get_parent_id(fs);
        entry.source = prettyPath(mnt_fs_get_source(fs));
        entry.target = prettyPath(mnt_fs_get_target(fs));
        list.push_back(std::move(entry));
    }
    return 0;
}

int getMountPathfromList(const std::string& bdev, const std::vector<MountEntry>& list, std::string& mount_path)
{
    const std::string device = prettyPath(bdev.c_str());
    if (device.empty()) {
        return 0;
    }
    for (const auto& entry : list) {
        if (entry.source != device) {
            continue;
        }
        bool covered = false;
        for (const auto& over : list) {
            covered = covered || (over.target == entry.target && over.parent_id == entry.id);
        }
        if (!covered) {
            mount_path = entry.target;
            break;
        }
    }
    return 0;
}

int getMountPath(const std::string& bdev, std::string& mount_path)
{
    std::vector<MountEntry> list;
    if (getMountList(list) != 0) {
        return -1;
    }
    return getMountPathfromList(bdev, list, mount_path);
}

int getBlockDeviceSize(const std::string& path, uint64_t& size)
{
    blkid_probe probe = blkid_new_probe_from_filename(path.c_str());
    if (!probe) {
        return -1;
    }
    size = static_cast<uint64_t>(blkid_probe_get_size(probe));
    blkid_free_probe(probe);
    return 0;
}

bool isFileExists(const std::string& path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

int makeDirPath(const std::string& path)
{
    if (path.empty()) {
        errno = EINVAL;
        return -1;
    }
    size_t pos = path[0] == '/' ? 1 : 0;
    while (true) {
        const size_t slash = path.find('/', pos);
        const bool last = slash == std::string::npos || slash + 1 == path.size();
        const std::string part = path.substr(0, slash);
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) {
            // mkdir honours the umask, which threads share: set the mode afterwards instead.
            if (::mkdir(part.c_str(), 0755) != 0 || ::chmod(part.c_str(), 0755) != 0) {
                return -1;
            }
        } else if (!S_ISDIR(st.st_mode)) {
            errno = last ? EEXIST : ENOTDIR;
            return -1;
        }
        if (last) {
            return 0;
        }
        pos = slash + 1;
    }
}

} // namespace zelmsnap
