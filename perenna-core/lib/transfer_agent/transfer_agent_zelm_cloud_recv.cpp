// Downloads and removal of the cloud object-storage agent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>

#include "orvik/exception/throw.h"
#include "orvik/scoped_resource/scoped_temp_file.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

namespace orvik {

FileInfo TransferAgentZelmCloud::recvFile(const Path& remoteRPath, const Path& localPath)
{
    const FileInfo info = stat(remoteRPath);
    const auto size = info.getSize();
    if (!size) {
        ORVIK_THROW(exception::Exception, "remote path[%s] has no size", remoteRPath.c_str());
    }
    if (*size > 0) {
        return recvFileRange(remoteRPath, localPath, 0, *size);
    }
    // An empty object leaves an empty file, never the stale bytes of an older one.
    ScopedTempFile empty(localPath, true);
    empty.rename(localPath);
    return info;
}

// The bytes go to a file beside the target that replaces it only once its size is right, so the
// target never holds a short, long or half-written download.
FileInfo TransferAgentZelmCloud::recvFileRange(const Path& remoteRPath, const Path& localPath, uint64_t offset,
                                               uint64_t length)
{
    if (length == 0) {
        ORVIK_THROW(exception::InvalidArgument, "length is 0");
    }
    if (offset > std::numeric_limits<uint64_t>::max() - (length - 1)) {
        ORVIK_THROW(exception::InvalidArgument, "range offset[%lu] length[%lu] out of bounds",
                    static_cast<unsigned long>(offset), static_cast<unsigned long>(length));
    }
    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    request.headers["Range"] = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
    ScopedTempFile download(localPath);
    const int fd = download.getFileDescripter();
    const std::string tempPath = download.getPath().str();

    RestClient::Response response;
    _retryDecorator(
        [&] {
            if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) {
                ORVIK_THROW_ERRNO("failed to fopen[%s]", tempPath.c_str());
            }
            const int attemptFd = ::dup(fd);
            FILE* file = attemptFd < 0 ? nullptr : ::fdopen(attemptFd, "wb");
            if (file == nullptr) {
                const int error = errno;
                if (attemptFd >= 0) {
                    ::close(attemptFd);
                }
                ORVIK_THROW_ERRNO_VALUE(error, "failed to fopen[%s]", tempPath.c_str());
            }
            try {
                response = _pSwift->get(request, file, static_cast<size_t>(length));
            } catch (...) {
                std::fclose(file);
                throw;
            }
            if (std::fclose(file) != 0) {
                ORVIK_THROW_ERRNO("failed to fclose[%s]", tempPath.c_str());
            }
        },
        request, response);

    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", tempPath.c_str());
    }
    const auto actual = static_cast<uint64_t>(st.st_size);
    if (actual != length) {
        ORVIK_THROW(exception::DataCorrupt,
                    "download remote path[%s] to local path[%s], expect size[%lu], actual size[%lu], offset[%lu]",
                    remoteRPath.c_str(), localPath.c_str(), static_cast<unsigned long>(length),
                    static_cast<unsigned long>(actual), static_cast<unsigned long>(offset));
    }
    const FileInfo info = get_finfo_from_response(remoteRPath, response);
    download.rename(localPath);
    return info;
}

void TransferAgentZelmCloud::removeFile(const Path& remoteRPath)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    RestClient::Response response;
    _retryDecorator([&] { response = _pSwift->del(request); }, request, response);
}

void TransferAgentZelmCloud::removeFileIfExist(const Path& remoteRPath)
{
    try {
        removeFile(remoteRPath);
    } catch (const exception::NotFound&) {
    }
}

} // namespace orvik
