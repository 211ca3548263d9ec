/*
 * Checks made before an upload: the size of a buffer, the kind and size of a local entry, and
 * whether a checksum has to accompany the file. The first two report through exceptions, the last
 * through its result.
 */
#include <sys/stat.h>

#include <set>

#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "util/transfer_util.h"

namespace orvik {

void checkBufferSize(const std::string& buffer, size_t maxBufferSize)
{
    // The limit is inclusive: a buffer of exactly maxBufferSize bytes passes.
    if (buffer.size() > maxBufferSize) {
        ORVIK_THROW(exception::InvalidArgument, "Not supporting multi-part upload. bufferSize[%zu] > %zu",
                    buffer.size(), maxBufferSize);
    }
}

void checkLocalFile(const Path& localPath, const std::optional<uint64_t>& checkFileSize)
{
    struct stat st {};
    if (::lstat(localPath.c_str(), &st) != 0) {
        ORVIK_THROW_ERRNO("lstat failed. localPath=[%s]", localPath.c_str());
    }
    // Tested before the size, so a folder is reported as such whatever its size or the limit.
    if (S_ISDIR(st.st_mode)) {
        ORVIK_THROW(exception::FileNotExist, "[%s] is folder", localPath.c_str());
    }
    const auto size = static_cast<size_t>(st.st_size);
    // Without a limit, a file of any size passes.
    if (checkFileSize && size > *checkFileSize) {
        ORVIK_THROW(exception::InvalidArgument, "Not supporting multi-part upload. localPath[%s], size[%zu] > %zu",
                    localPath.c_str(), size, static_cast<size_t>(*checkFileSize));
    }
    ORVIK_LOG_DEBUG("Stat: local[%s], size[%zu]", localPath.c_str(), size);
}

bool isSendFileChecksumNeeded(const Path& localFile, bool forceVerify)
{
    if (forceVerify) {
        return true;
    }
    // Extensions as Path::extension gives them, with their dot.
    static const std::set<std::string> verifiedExtensions{".buk"};
    // The match is exact, so ".BUK" is not in the set.
    return verifiedExtensions.count(localFile.extension()) != 0;
}

} // namespace orvik
