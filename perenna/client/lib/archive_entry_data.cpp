#include "perenna-client/archive_entry_data.h"

#include <archive.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "perenna-client/base/component_log.h"

namespace {

constexpr const char* kLog = "default_component";
constexpr size_t kBlockSize = 8192;

} // namespace

bool Helper::copyArchiveEntryData(archive* writer, int fd, const std::string& path, int64_t size)
{
    char block[kBlockSize];
    int64_t left = size;
    bool ended = false;
    while (left > 0) {
        const size_t want = left < static_cast<int64_t>(kBlockSize) ? static_cast<size_t>(left) : kBlockSize;
        size_t got = 0;
        if (!ended) {
            const ssize_t count = ::read(fd, block, want);
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                PERENNA_LOG_ERROR(kLog, "file shrank while packed, padded with zeros: %s\n", path.c_str());
                ended = true;
            } else {
                got = static_cast<size_t>(count);
            }
        }
        if (ended) {
            std::memset(block, 0, want);
            got = want;
        }
        if (archive_write_data(writer, block, got) < 0) {
            PERENNA_LOG_ERROR(kLog, "failed to write data\n");
            return false;
        }
        left -= static_cast<int64_t>(got);
    }
    return true;
}
