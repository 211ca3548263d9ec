#include "zelmsnap/cow-files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include <agent-backup-utils/platform/linux/disk-util.h>
#include <agent-backup-utils/platform/linux/fs/unique-fd.h>

#include "zelmsnap/mount-helpers.h"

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

std::string folderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

int syncFolder(const std::string& path)
{
    const Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() >= 0 && ::fsync(folder.get()) == 0 ? 0 : -1;
}

// Writes `content` to a fresh temporary beside `path` (mode `mode`) and renames it onto `path`.
// `beforeCommit` runs between the synced temporary and the rename.
template <typename BeforeCommit>
int replaceFile(const std::string& path, const std::string& content, mode_t mode, BeforeCommit&& beforeCommit)
{
    const std::string temporary = path + ".tmp";
    ::unlink(temporary.c_str());
    {
        const Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (out.get() < 0 || ::fchmod(out.get(), mode) != 0 || !writeAll(out.get(), content.data(), content.size()) ||
            ::fsync(out.get()) != 0) {
            const int saved = errno;
            ::unlink(temporary.c_str());
            errno = saved;
            return -1;
        }
    }
    if (beforeCommit() != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        errno = saved;
        return -1;
    }
    return syncFolder(path);
}

bool isRootOwnedFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

} // namespace

std::string getSnapshotDataFolder(const std::string& mount_path)
{
    return (mount_path == "/" ? std::string("/") : mount_path + "/") + kDataFolderName;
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
    const std::string path = getCOWAbsPath(record);
    uint64_t device_size = 0;
    std::string bitmap;
    {
        const Fd cow(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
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
    const int result = replaceFile(path, bitmap, 0644, [&] {
        compressionStep(1);
        const int moved = ::rename(path.c_str(), (path + ".old").c_str());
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
    if (!isRootOwnedFolder(kBootScriptDir)) {
        return 0;
    }
    const std::string line =
        "kvsctl reload-" + mode + " " + record.bdev + " " + record.cow_path + " " + std::to_string(record.minor) + "\n";
    replaceFile(getBootScriptPath(record.bdev), line, 0755, [] { return 0; });
    return 0;
}

int removeBootScript(const SnapshotHistory& record)
{
    return ::unlink(getBootScriptPath(record.bdev).c_str());
}

} // namespace zelmsnap
