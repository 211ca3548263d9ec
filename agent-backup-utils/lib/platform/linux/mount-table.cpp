/*
 * Reads the mount table through libmount to tell where a block device is mounted and which device
 * holds a file. forEachMount() turns table rows into MountEntry values and passes them to a
 * callback; getMountList() collects them, while getFileBlockDevice() picks the best one as they go
 * by. The device lookups filter a collected list, so the variants that take a list can share one
 * reading of the table. Device names match only if both sides have gone through prettyPath().
 */
#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/utils/log.h>

#include <libmount/libmount.h>
#include <sys/stat.h>

#include "utils/result.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <memory>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "default_component";

struct ContextFree {
    void operator()(libmnt_context* context) const { mnt_free_context(context); }
};
struct IterFree {
    void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
// mnt_pretty_path() returns a string allocated with malloc, so it must be released with free and
// not delete.
struct CharFree {
    void operator()(char* text) const { std::free(text); }
};
using PrettyPath = std::unique_ptr<char, CharFree>;

PrettyPath prettyPath(const char* path)
{
    return PrettyPath(path ? mnt_pretty_path(path, nullptr) : nullptr);
}

// A missing path becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string text(const PrettyPath& path)
{
    return path ? path.get() : "";
}

// Calls `visit` with each mount of the current mount table in table order.
Result<> forEachMount(const std::function<void(MountEntry&&)>& visit)
{
    const std::unique_ptr<libmnt_context, ContextFree> context(mnt_new_context());
    if (!context) {
        return Failure{"allocate mount context", errno};
    }
    const std::unique_ptr<libmnt_iter, IterFree> iter(mnt_new_iter(MNT_ITER_FORWARD));
    if (!iter) {
        return Failure{"allocate mount iterator", errno};
    }
    // The table belongs to the context, so it is not freed here and the context has to stay alive
    // during the loop.
    libmnt_table* table = nullptr;
    if (const int rc = mnt_context_get_mtab(context.get(), &table); rc != 0 || !table) {
        return Failure{"read mtab", rc};
    }
    libmnt_fs* fs = nullptr;
    while (mnt_table_next_fs(table, iter.get(), &fs) == 0) {
        const PrettyPath src = prettyPath(mnt_fs_get_source(fs));
        const PrettyPath dst = prettyPath(mnt_fs_get_target(fs));
        const int id = mnt_fs_get_id(fs);
        const int parent_id = mnt_fs_get_parent_id(fs);
        // Negative ids would become huge values in the unsigned casts below. Such a row is logged
        // and skipped, and the rest of the table is still delivered.
        if (id < 0 || parent_id < 0) {
            AB_LOG_ERR(kComponent, "fail to get mount id, mount_id : %d, parent_id : %d, src: %s, dst: %s", id,
                       parent_id, text(src).c_str(), text(dst).c_str());
            continue;
        }
        visit(MountEntry{static_cast<uint64_t>(id), static_cast<uint64_t>(parent_id), text(src), text(dst),
                         mnt_fs_get_devno(fs)});
    }
    return {};
}

// The public entry points answer -1 for a mount table that cannot be read; it is logged here, once.
int reported(const Result<>& read)
{
    if (read) {
        return 0;
    }
    AB_LOG_ERR(kComponent, "fail to %s (%d)", read.failure().call, read.failure().error);
    return -1;
}

// A mount is hidden when a child of it sits on the same path. If mount 30 is on /mnt and mount 41,
// whose parent is 30, is also on /mnt, then 30 is hidden and 41 is visible.
bool isMountedOver(const MountEntry& entry, const std::vector<MountEntry>& mounts)
{
    for (const MountEntry& other : mounts) {
        if (other.dst == entry.dst && other.parent_id == entry.id) {
            return true;
        }
    }
    return false;
}

// Calls `found` with each visible mount path of the device, in list order, until it returns false.
void visitMountPaths(const std::string& bdev, const std::vector<MountEntry>& mounts,
                     const std::function<bool(const std::string&)>& found)
{
    const PrettyPath pretty = prettyPath(bdev.c_str());
    if (!pretty) {
        AB_LOG_ERR(kComponent, "bdev_pretty is NULL. bdev=[%s]", bdev.c_str());
        return;
    }
    for (const MountEntry& entry : mounts) {
        // The callback comes last in the condition, so it runs only for visible mounts of this
        // device, and its false result ends the search.
        if (entry.src == pretty.get() && !isMountedOver(entry, mounts) && !found(entry.dst)) {
            return;
        }
    }
}

// Whether `path` lies at or below the mount path, compared by whole path components.
bool isUnderMountPath(const std::string& path, const std::string& mount_path)
{
    // The root needs its own rule: the general test would look for a slash right after "/" and so
    // refuse "/etc".
    if (mount_path == "/") {
        return path.compare(0, 1, "/") == 0;
    }
    // The check of the next character keeps /data from matching /database, while /data itself and
    // /data/x still match.
    return path.compare(0, mount_path.size(), mount_path) == 0 &&
           (path.size() == mount_path.size() || path[mount_path.size()] == '/');
}

} // namespace

// Appends to the vector without clearing it, so entries already there remain.
int getMountList(std::vector<MountEntry>& mounts)
{
    return reported(forEachMount([&mounts](MountEntry&& entry) { mounts.push_back(std::move(entry)); }));
}

// Takes the first visible mount in list order. If there is none, mount_path keeps its old value
// and the result is still 0, so callers should pass in an empty string to notice that case.
int getMountPathfromList(const std::string& bdev, const std::vector<MountEntry>& mounts, std::string& mount_path)
{
    visitMountPaths(bdev, mounts, [&mount_path](const std::string& dst) {
        mount_path = dst;
        return false;
    });
    return 0;
}

int getMountPathsfromList(const std::string& bdev, const std::vector<MountEntry>& mounts,
                          std::vector<std::string>& mount_paths)
{
    visitMountPaths(bdev, mounts, [&mount_paths](const std::string& dst) {
        mount_paths.push_back(dst);
        return true;
    });
    return 0;
}

int getMountPath(const std::string& bdev, std::string& mount_path)
{
    std::vector<MountEntry> mounts;
    if (getMountList(mounts) != 0) {
        return -1;
    }
    return getMountPathfromList(bdev, mounts, mount_path);
}

int getMountPaths(const std::string& bdev, std::vector<std::string>& mount_paths)
{
    std::vector<MountEntry> mounts;
    if (getMountList(mounts) != 0) {
        return -1;
    }
    return getMountPathsfromList(bdev, mounts, mount_paths);
}

int getFileBlockDevice(const std::string& file_path, std::string& bdev)
{
    // A mount that does not carry the file's device cannot hold it, whatever its path says.
    struct stat st {};
    // If the file cannot be examined, for example because it does not exist yet, only the path
    // comparison decides.
    const bool file_known = ::stat(file_path.c_str(), &st) == 0;
    size_t best_length = 0;
    std::string best_src;
    bool found = false;
    const Result<> read = forEachMount([&](MountEntry&& entry) {
        if (!isUnderMountPath(file_path, entry.dst) || (file_known && entry.device != st.st_dev)) {
            return;
        }
        // The longest matching mount path wins: for /data/a/f, a mount on /data/a beats /data and
        // /. Between equal lengths the earlier row is kept.
        if (!found || entry.dst.size() > best_length) {
            found = true;
            best_length = entry.dst.size();
            best_src = std::move(entry.src);
        }
    });
    // Stays empty when no mount matched, which is how a caller can tell, since the return value is
    // 0 either way.
    bdev = best_src;
    // Documented as always 0: what was read still answers.
    reported(read);
    return 0;
}

} // namespace agentbackuputils
