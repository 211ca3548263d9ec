/*
 * Exports the functions that start, finish and delete snapshots of block devices and tell which
 * blocks changed between two of them. The first snapshot of a device is set up from nothing;
 * doneSnapshot switches it to incremental mode, and the next start moves the same minor to a new
 * COW file and turns the previous file into a bitmap. History rows link each snapshot to its base,
 * and getChangedBitmap merges the bitmaps along these links. initLib has to come before the calls
 * that use the history. Starting, finishing and deleting change state under one lock file.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <agent-backup-utils/platform/linux/disk-util.h>

#include "files/cow-files.h"
#include "history/snapshot-history-db.h"
#include "module/mount-helpers.h"
#include "plugin/plugin.h"
#include "zelmsnap/module-control.h"

// Keeps the function visible to whoever loads the library, even when it is built with hidden
// symbols by default.
#define ZELMSNAP_EXPORT __attribute__((visibility("default")))

using namespace zelmsnap;

namespace {

// Serialises the lifecycle steps of every process that loads the plug-in.
class HistoryLock {
public:
    // Each object opens the file anew, and a flock belongs to the open file, so threads of one
    // process exclude each other as well. For the same reason a second HistoryLock in a thread
    // that already holds one would wait forever.
    HistoryLock() : _fd(::open(kHistoryLockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644))
    {
        if (_fd >= 0) {
            // A signal can interrupt the wait; that is the one case in which flock is tried again.
            while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~HistoryLock()
    {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    HistoryLock(const HistoryLock&) = delete;
    HistoryLock& operator=(const HistoryLock&) = delete;

private:
    int _fd;
};

std::string generateUuid()
{
    uuid_t uuid;
    uuid_generate_random(uuid);
    // 36 characters of UUID text and the terminating zero.
    char text[37];
    uuid_unparse(uuid, text);
    return text;
}

std::string snapshotDevicePath(int minor)
{
    return kSnapshotDevicePrefix + std::to_string(minor);
}

// Must run right after the failed call, before another one changes errno. The fallback of -1 keeps
// a failure from being returned as 0.
int minusErrno()
{
    return errno > 0 ? -errno : -1;
}

// A best effort whose outcome is logged and not returned. The mount point is the device path below
// /tmp: "/dev/zelmsnap3" is expected at "/tmp/dev/zelmsnap3".
int tryUmountSnapshotIfExist(const std::string& snapshot_device)
{
    struct stat st {};
    if (::stat(snapshot_device.c_str(), &st) == 0) {
        syslog(LOG_INFO, "Snapshot device %s exist, try to umount it's mountpoint.", snapshot_device.c_str());
        const std::string mount_point = "/tmp" + snapshot_device;
        syslog(LOG_INFO, "Umount status = %d", ::umount2(mount_point.c_str(), UMOUNT_NOFOLLOW));
    }
    return 0;
}

void removeIfExists(const std::string& path)
{
    if (isFileExists(path)) {
        ::unlink(path.c_str());
    }
}

// The path is stored relative to the mount point; getCOWAbsPath puts the current mount path in
// front, so a record stays usable when the device is mounted elsewhere later.
std::string relativeCowPath(const std::string& cow_name)
{
    return std::string("/") + kDataFolderName + "/" + cow_name;
}

int setupSnapshot(const std::string& bdev, const std::string& mount_path, std::string& snapshot_id)
{
    const int minor = SnapshotHistoryDB::getFreeMinor();
    // Covers both a failed query and a history in which all minors from 0 to 254 are taken.
    if (minor < 0) {
        return -28;
    }
    snapshot_id = generateUuid();
    const std::string cow_name = generateCowName(snapshot_id);
    const std::string cow = getSnapshotDataFolder(mount_path) + "/" + cow_name;

    elastio_snap_info info{};
    // The history calls this minor free, yet the module may still hold a snapshot under it. That
    // one is unmounted and destroyed first, so that the minor can be set up again.
    if (getSnapshotInfo(static_cast<unsigned>(minor), &info) != -1) {
        tryUmountSnapshotIfExist(snapshotDevicePath(minor));
        destroySnapshot(static_cast<unsigned>(minor));
    }
    syslog(LOG_INFO, "Create new snapshot for %s with minor %d", bdev.c_str(), minor);
    // The qualifier selects the module request and not this function, which has the same name.
    if (zelmsnap::setupSnapshot(static_cast<unsigned>(minor), bdev, cow) != 0) {
        return minusErrno();
    }
    // base_snapshot_id stays empty, which marks the start of a chain: provenChain cannot walk past
    // this record.
    SnapshotHistory record;
    record.bdev = bdev;
    record.snapshot_id = snapshot_id;
    record.cow_path = relativeCowPath(cow_name);
    record.minor = minor;
    if (SnapshotHistoryDB::addSnapshotHistory(record) != 0) {
        return -5;
    }
    createBootScript(record, "snapshot");
    return 0;
}

int handleSnapshotBadState(const SnapshotHistory& record)
{
    syslog(LOG_WARNING, "Previous backup left in bad state, try to destroy and recreate snapshot.");
    const std::string device = snapshotDevicePath(record.minor);
    tryUmountSnapshotIfExist(device);
    if (destroySnapshot(static_cast<unsigned>(record.minor)) != 0) {
        syslog(LOG_ERR, "Failed to destroy %s(%s)", record.bdev.c_str(), device.c_str());
    }
    elastio_snap_info info{};
    // A failed destroy was just logged; this query decides. While the module still knows the minor
    // its rows have to stay, or getFreeMinor would give the same minor to another device.
    if (getSnapshotInfo(static_cast<unsigned>(record.minor), &info) == 0) {
        syslog(LOG_ERR, "Snapshot still exists, skip deleting its record in db");
        return -1;
    }
    std::vector<SnapshotHistory> removed;
    // Callers pass the newest record of the device, so this removes all of its rows and the next
    // snapshot begins a new chain.
    if (SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId(record.snapshot_id, removed) != 0) {
        return -1;
    }
    for (const auto& old : removed) {
        removeCowFile(old);
    }
    removeIfExists(getBootScriptPath(record.bdev));
    return 0;
}

int transitionToSnapshot(const std::string& bdev, const std::string& mount_path, const SnapshotHistory& previous,
                         std::string& snapshot_id)
{
    elastio_snap_info info{};
    // The previous snapshot can be continued when it is active and neither unverified nor still in
    // snapshot mode. Anything else starts a new chain without a base, so getChangedBitmap refuses
    // to span the break instead of missing changes.
    const bool healthy = getSnapshotInfo(static_cast<unsigned>(previous.minor), &info) == 0 &&
                         (info.state & kStateActive) && !(info.state & kStateUnverified) &&
                         !(info.state & kStateSnapshot);
    if (!healthy) {
        handleSnapshotBadState(previous);
        return setupSnapshot(bdev, mount_path, snapshot_id);
    }
    snapshot_id = generateUuid();
    const std::string cow_name = generateCowName(snapshot_id);
    const std::string cow = getSnapshotDataFolder(mount_path) + "/" + cow_name;
    // The order matters: the module is moved to the new COW file before compressPreviousCOW
    // replaces the previous one by its bitmap.
    if (zelmsnap::transitionSnapshot(info.minor, cow) != 0) {
        return minusErrno();
    }
    if (compressPreviousCOW(previous) != 0) {
        return minusErrno();
    }
    SnapshotHistory record;
    record.bdev = previous.bdev;
    record.snapshot_id = snapshot_id;
    // This is the link provenChain follows. The minor is carried over as well, so a chain occupies
    // one minor however long it grows.
    record.base_snapshot_id = previous.snapshot_id;
    record.cow_path = relativeCowPath(cow_name);
    record.minor = previous.minor;
    if (SnapshotHistoryDB::addSnapshotHistory(record) != 0) {
        return -5;
    }
    createBootScript(record, "snapshot");
    return 0;
}

// The minor of a snapshot device path "/dev/zelmsnap<n>", or -1.
int parseMinor(const std::string& device)
{
    int minor = -1;
    char rest = 0;
    // %c matches when something follows the number and raises the count to 2. "/dev/zelmsnap3"
    // gives a count of 1 and minor 3, while "/dev/zelmsnap3p1" gives 2 and therefore -1.
    const std::string pattern = std::string(kSnapshotDevicePrefix) + "%d%c";
    return std::sscanf(device.c_str(), pattern.c_str(), &minor, &rest) == 1 && minor >= 0 ? minor : -1;
}

// The records from `to` up to the parent of `from`, oldest first, when `to` is proven to be an
// ancestor of `from` on the same device; false otherwise.
bool provenChain(const std::string& from, const std::string& to, std::vector<SnapshotHistory>& chain)
{
    SnapshotHistory current;
    if (SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(from, current) != 0 || current.minor < 0) {
        return false;
    }
    const std::string bdev = current.bdev;
    std::set<std::string> seen{from};
    while (current.snapshot_id != to) {
        SnapshotHistory base;
        // A base that was seen before would be a loop, so the walk is bound to end. A missing base
        // row shows as minor -1, because the lookup itself returns 0 for it.
        if (current.base_snapshot_id.empty() || !seen.insert(current.base_snapshot_id).second ||
            SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(current.base_snapshot_id, base) != 0 || base.minor < 0 ||
            base.bdev != bdev) {
            return false;
        }
        // The walk runs from new to old, so inserting at the front yields oldest first. If C is
        // based on B and B on A, going from C to A collects A and B. C is left out: a bitmap
        // describes the changes after its own snapshot, and it is written when the next one
        // starts.
        chain.insert(chain.begin(), base);
        current = base;
    }
    return true;
}

} // namespace

extern "C" {

ZELMSNAP_EXPORT int initLib()
{
    return SnapshotHistoryDB::initialize(kHistoryDbPath);
}

ZELMSNAP_EXPORT int releaseLib()
{
    SnapshotHistoryDB::destroy();
    return 0;
}

ZELMSNAP_EXPORT int startSnapshot(const std::string& bdev, std::string& snapshot_id)
{
    // The device ends up in a root-run boot script: refuse anything but a plainly named block device.
    if (!isSafeBlockDevice(bdev)) {
        return -22;
    }
    const HistoryLock lock;
    std::string mount_path;
    if (agentbackuputils::getMountPath(bdev, mount_path) != 0) {
        return -22;
    }
    SnapshotHistory last;
    // A device without history is no error: `last` keeps minor -1, which selects the fresh setup
    // below.
    if (SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice(bdev, last) != 0) {
        return -5;
    }
    if (!isFileExists(kBootScriptDir)) {
        makeDirPath(kBootScriptDir);
    }
    bool replaced = false;
    // Has to precede both the setup and the transition, since each gives the module a COW path
    // inside this folder.
    if (prepareDataFolder(getSnapshotDataFolder(mount_path), replaced) != 0) {
        return minusErrno();
    }
    if (last.minor < 0) {
        return setupSnapshot(bdev, mount_path, snapshot_id);
    }
    if (replaced) {
        // The chain's bitmaps lay in the refused folder: the device starts over with a whole backup.
        handleSnapshotBadState(last);
        return setupSnapshot(bdev, mount_path, snapshot_id);
    }
    return transitionToSnapshot(bdev, mount_path, last, snapshot_id);
}

ZELMSNAP_EXPORT int doneSnapshot(const std::string& snapshot_id)
{
    const HistoryLock lock;
    SnapshotHistory record;
    SnapshotHistory base;
    // The first snapshot of a chain has no base row; that lookup still returns 0 and leaves
    // base.minor at -1, so no ".old" file is removed below.
    if (SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(snapshot_id, record) != 0 ||
        SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(record.base_snapshot_id, base) != 0) {
        return -1;
    }
    if (base.minor >= 0) {
        // compressPreviousCOW kept the base's COW data under this name when the present snapshot
        // was started; it is dropped now that the snapshot is done.
        removeCowFile(base, ".old");
    }
    tryUmountSnapshotIfExist(snapshotDevicePath(record.minor));
    // An unknown snapshot id also ends here, because its lookup succeeds without a row and the
    // minor stays -1.
    if (record.minor < 0 || transitionIncremental(static_cast<unsigned>(record.minor)) != 0) {
        return -1;
    }
    // Rewrites the script for the new mode, so that it matches the state the module has just
    // entered.
    createBootScript(record, "incremental");
    return 0;
}

ZELMSNAP_EXPORT int deleteSnapshot(const std::string& snapshot_id)
{
    const HistoryLock lock;
    std::vector<SnapshotHistory> marked;
    if (SnapshotHistoryDB::setSnapshotToBeDeleted(snapshot_id) != 0 ||
        SnapshotHistoryDB::getRelatedToBeDeletedSnapshot(snapshot_id, marked) != 0) {
        return -1;
    }
    std::vector<SnapshotHistory> removed;
    // A marked row can go once no unmarked older row of its device remains. With rows 1, 2 and 3,
    // deleting 2 marks it and removes nothing, because 1 is alive. Deleting 1 later finds 2 first,
    // sees no live row before it, and removes 1 and 2 together.
    for (const auto& record : marked) {
        bool has_alive = false;
        if (SnapshotHistoryDB::hasAlivePreviousSnapshot(record.snapshot_id, has_alive) != 0 || has_alive) {
            continue;
        }
        removed.clear();
        if (SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId(record.snapshot_id, removed) == 0) {
            break;
        }
        // The failed removal may already have filled the list. Its rows still exist, so their
        // files must not be deleted below.
        removed.clear();
    }
    for (const auto& record : removed) {
        removeCowFile(record);
    }
    if (removed.empty()) {
        return 0;
    }
    // The removed record still names the device and minor although its row is gone. The boot
    // script and the module's snapshot go when no row of the device is left.
    const int left = SnapshotHistoryDB::countSnapshotHistoryByBlockDevice(removed.front().bdev);
    if (left != 0) {
        return left > 0 ? 0 : -1;
    }
    removeBootScript(removed.front());
    return destroySnapshot(static_cast<unsigned>(removed.front().minor)) == 0 ? 0 : -1;
}

ZELMSNAP_EXPORT int getChangedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                                     uint64_t& block_size)
{
    if (from.empty() || to.empty()) {
        return -1;
    }
    // Only a chain proven link by link: an id range alone would merge across untracked gaps.
    std::vector<SnapshotHistory> chain;
    if (!provenChain(from, to, chain)) {
        return -1;
    }
    bitmap.clear();
    // One bit stands for 16 COW blocks of 4096 bytes, which makes 65536 bytes.
    block_size = kBitmapBlockSize;
    bool first = true;
    for (const auto& record : chain) {
        std::vector<char> content;
        if (readBitmap(record, content) != 0) {
            return -1;
        }
        if (first) {
            bitmap = std::move(content);
            first = false;
        } else {
            // Merging oldest first gives the result the length of the newest bitmap, and blocks
            // beyond an older one count as changed. Bytes 01 merged with 02 00 are first padded to
            // 01 FF and end as 03 FF.
            mergeBitmap(bitmap, content);
        }
    }
    // When `from` and `to` are the same snapshot the chain has no records, and the call fails
    // here.
    return bitmap.empty() ? -1 : 0;
}

// Expects the snapshot device path that getSnapshotDevice returns, not the tracked device; a path
// of another form parses to -1 and fails.
ZELMSNAP_EXPORT int getSnapshotStatus(const std::string& bdev, int& error)
{
    const int minor = parseMinor(bdev);
    elastio_snap_info info{};
    if (minor < 0 || getSnapshotInfo(static_cast<unsigned>(minor), &info) != 0) {
        return -1;
    }
    error = info.error;
    return 0;
}

ZELMSNAP_EXPORT int getSnapshotDevice(const std::string& snapshot_id, std::string& snapshot_device)
{
    SnapshotHistory record;
    if (SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(snapshot_id, record) != 0 || record.minor < 0) {
        return -1;
    }
    snapshot_device = snapshotDevicePath(record.minor);
    return 0;
}

ZELMSNAP_EXPORT int getSnapshotMetaFile(const std::string& bdev, std::vector<std::string>& files)
{
    std::vector<SnapshotHistory> records;
    if (SnapshotHistoryDB::getSnapshotHistoryByBlockDevice(bdev, records) != 0) {
        return -1;
    }
    for (const auto& record : records) {
        files.push_back(record.cow_path);
    }
    // The newest row is last, and its COW file has not been turned into a bitmap yet, so it is
    // left out. A device with a single snapshot adds no file. Entries are appended, so the vector
    // should arrive empty.
    if (!files.empty()) {
        files.pop_back();
    }
    return 0;
}

ZELMSNAP_EXPORT int shouldStopSnapshotAndKeepCBT(const std::string& bdev, bool& is_cancelled)
{
    const int minor = parseMinor(bdev);
    elastio_snap_info info{};
    if (minor < 0 || getSnapshotInfo(static_cast<unsigned>(minor), &info) != 0) {
        return -1;
    }
    // A stop that comes with an error is not reported as a cancellation; getSnapshotStatus returns
    // that error.
    is_cancelled = info.stop != 0 && info.error == 0;
    return 0;
}

} // extern "C"
