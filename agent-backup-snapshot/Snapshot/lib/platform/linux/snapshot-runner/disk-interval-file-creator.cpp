/*
 * Copies a byte range of a disk into a private file in the working directory. create opens the
 * file, has copyRange move the data chunk by chunk, and removes the file again unless the whole
 * range arrived. The result is 0 on success, -1 on an error and -2 on an abort.
 */
#include <Snapshot/platform/linux/snapshot-runner.h>

#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/paths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";
// Largest single read, 4 MiB, and so also the amount of copying between two abort checks.
constexpr uint64_t kChunk = 4194304;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The file holds raw disk bytes: owner-only whatever the umask, and never through a planted link.
File openPrivateFile(const char* file_path)
{
    const int fd = ::open(file_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return nullptr;
    }
    // A file left by an earlier run keeps its old mode through O_TRUNC.
    if (::fchmod(fd, 0600) != 0) {
        ::close(fd);
        return nullptr;
    }
    // On success the stream owns the descriptor and closes it. On failure it is still ours to
    // close.
    File file(::fdopen(fd, "wb"));
    if (!file) {
        ::close(fd);
    }
    return file;
}

// Copies [start, end) in chunks: a 5 MiB range takes one read of 4 MiB and one of 1 MiB. An empty
// range succeeds without writing anything. The abort check runs before each chunk, so even an
// empty range can return -2.
int copyRange(FILE* source, FILE* destination, const std::string& disk_path, const std::string& file_path,
              uint64_t start, uint64_t end, const std::function<bool()>& is_abort)
{
    if (::fseeko(source, static_cast<off_t>(start), SEEK_SET) != 0) {
        AB_LOG_ERR(kComponent, "fread '%s' failed on %llu, %d\n", disk_path.c_str(),
                   static_cast<unsigned long long>(start), errno);
        return -1;
    }
    std::vector<char> buffer(kChunk);
    uint64_t offset = start;
    while (true) {
        if (is_abort && is_abort()) {
            return -2;
        }
        // Guarding the subtraction matters because the values are unsigned: with offset past end,
        // the difference would wrap to a huge number.
        const uint64_t chunk = offset < end ? std::min(kChunk, end - offset) : 0;
        if (chunk == 0) {
            return 0;
        }
        const size_t got = std::fread(buffer.data(), 1, chunk, source);
        if (got < chunk && std::feof(source)) {
            // A disk that ends early cannot give the whole range: the caller reads it raw instead.
            AB_LOG_ERR(kComponent, "EOF occurs, bytes_read is %d\n", static_cast<int>(got));
            return -1;
        }
        // A short read without end of file is a read error. Both kinds of short read fail the
        // copy, so the bytes of a partial chunk are not written.
        if (got < chunk) {
            AB_LOG_ERR(kComponent, "fread '%s' failed on %llu, %d\n", disk_path.c_str(),
                       static_cast<unsigned long long>(offset), errno);
            return -1;
        }
        if (std::fwrite(buffer.data(), 1, got, destination) != got) {
            AB_LOG_ERR(kComponent, "fwrite '%s' failed, %d\n", file_path.c_str(), errno);
            return -1;
        }
        offset += got;
        if (offset >= end) {
            return 0;
        }
    }
}

} // namespace

int DiskIntervalFileCreator::create(const std::string& disk_path, const std::string& interval_name, uint64_t start,
                                    uint64_t end, std::string& path, const std::function<bool()>& is_abort)
{
    char file_path[1000];
    std::snprintf(file_path, sizeof(file_path), "%s/%s",
                  agentbackuputils::Paths::getInstance().getWorkingSpacePath().c_str(), interval_name.c_str());
    // The path is handed back before anything is copied and stays set on failure, so callers
    // should use it only when the result is 0.
    path = file_path;
    AB_LOG_INFO(kComponent, "CreateDiskFile: '%s' %llu %llu to '%s'\n", disk_path.c_str(),
                static_cast<unsigned long long>(start), static_cast<unsigned long long>(end), file_path);
    // Starting from failure means a disk that cannot be opened also leads to the removal below.
    // The inner scope closes both streams before the file is unlinked.
    int result = -1;
    {
        const File destination = openPrivateFile(file_path);
        if (!destination) {
            AB_LOG_ERR(kComponent, "open file '%s' failed, %d\n", file_path, errno);
            return -1;
        }
        const File source(std::fopen(disk_path.c_str(), "rbe"));
        if (!source) {
            AB_LOG_ERR(kComponent, "open file '%s' failed, %d\n", disk_path.c_str(), errno);
        } else {
            result = copyRange(source.get(), destination.get(), disk_path, file_path, start, end, is_abort);
        }
        // Buffered bytes may fail to reach the file only now. The closer ignores the result of
        // fclose, so this flush is where such an error can still change the result.
        if (result == 0 && std::fflush(destination.get()) != 0) {
            AB_LOG_ERR(kComponent, "fwrite '%s' failed, %d\n", file_path, errno);
            result = -1;
        }
    }
    // An incomplete file must not be mistaken for the range.
    if (result != 0) {
        ::unlink(file_path);
    }
    return result;
}

} // namespace Snapshot
