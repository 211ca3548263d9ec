#include "files/cow-files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/fs/unique-fd.h>
#include <orvik/os/fixed_name.h>

#include "module/mount-helpers.h"

namespace zelmsnap {

namespace {

constexpr uint64_t kEntriesPerBit = (kBitmapBlockSize + kCowBlockSize - 1) / kCowBlockSize;
constexpr uint64_t kEntriesPerByte = kEntriesPerBit * 8;
constexpr size_t kChunkBytes = 1048576;

void (*compressionStepHook)(int step) = nullptr;

void compressionStep(int step)
{
    if (compressionStepHook) {
        compressionStepHook(step);
    }
}

using Fd = agentbackuputils::UniqueFd;

bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

size_t readFull(int fd, char* data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, data + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<size_t>(got);
    }
    return done;
}

// Writes `content` to a fresh temporary beside `name` in `folder` (mode `mode`) and renames it onto `name`.
// `beforeCommit` runs between the synced temporary and the rename.
template <typename BeforeCommit>
int replaceFile(int folder, const std::string& name, const std::string& content, mode_t mode,
                BeforeCommit&& beforeCommit)
{
    const std::string temporary = name + ".tmp";
    ::unlinkat(folder, temporary.c_str(), 0);
    {
        const Fd out(::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0 || ::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), content.data(), content.size()) ||
            ::fsync(out.get()) != 0) {
            const int saved = errno;
            ::unlinkat(folder, temporary.c_str(), 0);
            errno = saved;
            return -1;
        }
    }
    if (beforeCommit() != 0 || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int saved = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = saved;
        return -1;
    }
    return ::fsync(folder) == 0 ? 0 : -1;
}

// The record's data folder, opened only when root alone can change it, and the name of its file there.
Fd openRecordFolder(const SnapshotHistory& record, std::string& name)
{
    const std::string prefix = std::string("/") + kDataFolderName + "/";
    std::string mount_path;
    if (record.cow_path.rfind(prefix, 0) != 0 || agentbackuputils::getMountPath(record.bdev, mount_path) != 0) {
        errno = EINVAL;
        return Fd();
    }
    name = record.cow_path.substr(prefix.size());
    return openRootFolder(getSnapshotDataFolder(mount_path), kDataFolderMode);
}

} // namespace

std::string getSnapshotDataFolder(const std::string& mount_path)
{
    return (mount_path == "/" ? std::string("/") : mount_path + "/") + kDataFolderName;
}

int prepareDataFolder(const std::string& folder, bool& replaced)
{
    const std::optional<orvik::os::FixedNameClaim> claim = orvik::os::claimDirectory(folder, kDataFolderMode, 0);
    if (!claim) {
        const int error = errno;
        syslog(LOG_ERR, "Data folder %s cannot be claimed: %s", folder.c_str(),
               orvik::os::claimFailureReason(error).c_str());
        errno = error;
        return -1;
    }
    if (claim->displaced.st_mode != 0) {
        syslog(LOG_WARNING, "Data folder %s is not root's alone, moved it to %s", folder.c_str(), claim->aside.c_str());
        replaced = true;
    }
    // A folder of root's that was there may be more open than the mode wanted.
    return openRootFolder(folder, kDataFolderMode) ? 0 : -1;
}

std::string generateCowName(const std::string& snapshot_id)
{
    return std::to_string(static_cast<int64_t>(::time(nullptr))) + "_" + snapshot_id;
}

std::string getCOWAbsPath(const SnapshotHistory& record)
{
    std::string mount_path;
    if (agentbackuputils::getMountPath(record.bdev, mount_path) != 0) {
        return "";
    }
    return mount_path + record.cow_path;
}

std::string getDeviceName(const std::string& bdev)
{
    const auto slash = bdev.rfind('/');
    return slash == std::string::npos ? "" : bdev.substr(slash + 1);
}

std::string getBootScriptPath(const std::string& bdev)
{
    return std::string(kBootScriptDir) + "/reload_" + getDeviceName(bdev);
}

std::vector<char> compressCowIndex(const uint64_t* entries, size_t count)
{
    std::vector<char> out;
    unsigned char byte = 0;
    size_t i = 0;
    while (i < count) {
        if (entries[i] != 0) {
            byte |= static_cast<unsigned char>(1u << ((i / kEntriesPerBit) % 8));
            i = (i / kEntriesPerBit + 1) * kEntriesPerBit;
        } else {
            ++i;
        }
        if (i % kEntriesPerByte == 0) {
            out.push_back(static_cast<char>(byte));
            byte = 0;
        }
    }
    return out;
}

int compressPreviousCOW(const SnapshotHistory& record)
{
    std::string name;
    const Fd folder = openRecordFolder(record, name);
    uint64_t device_size = 0;
    std::string bitmap;
    {
        uint64_t size = 0;
        const Fd cow = folder ? openRootFile(folder.get(), name, kCowIndexOffset, UINT64_MAX, size) : Fd();
        if (cow.get() < 0 || agentbackuputils::getBlockDeviceSize(record.bdev, device_size) != 0) {
            return -1;
        }
        uint64_t left = (device_size + kCowBlockSize - 1) / kCowBlockSize * sizeof(uint64_t);
        if (::lseek(cow.get(), static_cast<off_t>(kCowIndexOffset), SEEK_SET) < 0) {
            return -1;
        }
        std::vector<uint64_t> chunk(kChunkBytes / sizeof(uint64_t));
        while (left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, kChunkBytes));
            const size_t got = readFull(cow.get(), reinterpret_cast<char*>(chunk.data()), want);
            const auto bytes = compressCowIndex(chunk.data(), got / sizeof(uint64_t));
            bitmap.append(bytes.begin(), bytes.end());
            if (got < want) {
                break;
            }
            left -= want;
        }
    }
    // The bitmap replaces the COW file only once it is whole on disk, so a crash never leaves a short
    // bitmap under the COW file's name.
    const std::string old_name = name + ".old";
    const int result = replaceFile(folder.get(), name, bitmap, 0644, [&] {
        compressionStep(1);
        const int moved = ::renameat(folder.get(), name.c_str(), folder.get(), old_name.c_str());
        compressionStep(2);
        return moved;
    });
    if (result != 0) {
        syslog(LOG_ERR, "open file failed");
        return -1;
    }
    compressionStep(3);
    return 0;
}

int readBitmap(const SnapshotHistory& record, std::vector<char>& bitmap)
{
    std::string name;
    const Fd folder = openRecordFolder(record, name);
    uint64_t device_size = 0;
    if (!folder || agentbackuputils::getBlockDeviceSize(record.bdev, device_size) != 0) {
        return -1;
    }
    const uint64_t entries = (device_size + kCowBlockSize - 1) / kCowBlockSize;
    uint64_t size = 0;
    const Fd file = openRootFile(folder.get(), name, 0, (entries + kEntriesPerByte - 1) / kEntriesPerByte, size);
    if (!file) {
        return -1;
    }
    bitmap.resize(static_cast<size_t>(size));
    return readFull(file.get(), bitmap.data(), bitmap.size()) == bitmap.size() ? 0 : -1;
}

int removeCowFile(const SnapshotHistory& record, const std::string& suffix)
{
    std::string name;
    const Fd folder = openRecordFolder(record, name);
    return folder && ::unlinkat(folder.get(), (name + suffix).c_str(), 0) == 0 ? 0 : -1;
}

void setCompressionStepHook(void (*hook)(int step))
{
    compressionStepHook = hook;
}

void mergeBitmap(std::vector<char>& merged, const std::vector<char>& next)
{
    merged.resize(next.size(), static_cast<char>(0xFF));
    for (size_t i = 0; i < next.size(); ++i) {
        merged[i] = static_cast<char>(merged[i] | next[i]);
    }
}

bool isSafeBlockDevice(const std::string& bdev)
{
    if (bdev.empty()) {
        return false;
    }
    for (const char c : bdev) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                             c == '_' || c == '.' || c == ':' || c == '-';
        if (!allowed) {
            return false;
        }
    }
    struct stat st {};
    return ::stat(bdev.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

int createBootScript(const SnapshotHistory& record, const std::string& mode)
{
    if (!isSafeBlockDevice(record.bdev)) {
        return -22;
    }
    const Fd folder = openRootFolder(kBootScriptDir, 0755);
    if (!folder) {
        return 0;
    }
    const std::string line =
        "kvsctl reload-" + mode + " " + record.bdev + " " + record.cow_path + " " + std::to_string(record.minor) + "\n";
    replaceFile(folder.get(), "reload_" + getDeviceName(record.bdev), line, 0755, [] { return 0; });
    return 0;
}

int removeBootScript(const SnapshotHistory& record)
{
    return ::unlink(getBootScriptPath(record.bdev).c_str());
}

} // namespace zelmsnap
