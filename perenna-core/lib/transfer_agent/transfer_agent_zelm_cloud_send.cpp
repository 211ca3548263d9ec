// Uploads of the cloud object-storage agent.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>

#include "file_checksum.h"
#include "orvik/encoding.h"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "transfer_agent/transfer_agent_zelm_cloud.h"

namespace orvik {
namespace {

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The store refuses (422) a body whose MD5 differs from the ETag the request announced.
bool refusedChecksum(const exception::Exception& e)
{
    return dynamic_cast<const exception::InvalidRequest*>(&e) != nullptr && e.getNetworkCode() == 422;
}

} // namespace

FileInfo TransferAgentZelmCloud::_sendFile(const Path& localPath, const Path& remoteRPath,
                                           const std::shared_ptr<RateLimiter>& rateLimiter,
                                           const std::optional<std::string>& expectedMd5Hex)
{
    if (localPath.str().empty()) {
        ORVIK_THROW(exception::InvalidArgument, "localPath is empty");
    }
    if (remoteRPath.str().empty()) {
        ORVIK_THROW(exception::InvalidArgument, "remoteRPath is empty");
    }
    // Opened first, so that the length and the bytes sent belong to the same file; a link is not
    // followed and a FIFO does not block the open.
    const int fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        ORVIK_THROW_ERRNO("failed to fopen[%s]", localPath.c_str());
    }
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        const int error = errno;
        ::close(fd);
        ORVIK_THROW_ERRNO_VALUE(error, "failed to fopen[%s]", localPath.c_str());
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ORVIK_THROW_ERRNO("lstat failed. path=[%s]", localPath.c_str());
    }
    ORVIK_LOG_INFO("sendFile local[%s], remote[%s], size[%lld]", localPath.c_str(), remoteRPath.c_str(),
                   static_cast<long long>(st.st_size));
    if (S_ISDIR(st.st_mode)) {
        ORVIK_THROW(exception::FileNotExist, "[%s] is folder", localPath.c_str());
    }
    if (!S_ISREG(st.st_mode)) {
        ORVIK_THROW(exception::InvalidArgument, "[%s] is not a regular file", localPath.c_str());
    }
    const auto size = static_cast<size_t>(st.st_size);

    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    if (expectedMd5Hex) {
        request.headers["ETag"] = *expectedMd5Hex;
    }
    RestClient::Response response;
    _retryDecorator(
        [&] {
            ScopedRateResource resource(rateLimiter);
            if (std::fseek(file.get(), 0, SEEK_SET) != 0) {
                ORVIK_THROW_ERRNO("failed to rewind[%s]", localPath.c_str());
            }
            response = _pSwift->put(request, file.get(), size, resource.getAcquiredRate());
            const int64_t measured = _pSwift->GetInfo().lastRequest.uploadRate;
            resource.setActualUploadRate(measured);
            ORVIK_LOG_DEBUG("sendFile currentRate[%ld], lastUploadRate[%ld]",
                            static_cast<long>(resource.getAcquiredRate()), static_cast<long>(measured));
        },
        request, response);
    if (std::fclose(file.release()) != 0) {
        ORVIK_THROW_ERRNO("failed to fclose[%s]", localPath.c_str());
    }

    FileInfo info(remoteRPath);
    info.setRegType();
    info.setSize(static_cast<int64_t>(size));
    info.setMtime(static_cast<time_t>(convert_GMT_time_str(responseHeader(response, "Last-Modified"))));
    info.setETag(responseHeader(response, "Etag"));
    return info;
}

FileInfo TransferAgentZelmCloud::sendFile(const Path& localPath, const Path& remoteRPath, const Metadata&,
                                          const std::shared_ptr<RateLimiter>& rateLimiter)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    return _sendFile(localPath, remoteRPath, rateLimiter, std::nullopt);
}

FileInfo TransferAgentZelmCloud::sendFileWithChecksum(const Path& localPath, const Path& remoteRPath, const Metadata&,
                                                      const std::shared_ptr<RateLimiter>& rateLimiter, bool forceVerify)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    if (!forceVerify) {
        return _sendFile(localPath, remoteRPath, rateLimiter, std::nullopt);
    }
    const FileChecksumReader checksums(localPath);
    if (!checksums.verify()) {
        ORVIK_THROW(exception::DataCorrupt, "File corruption detected by MD5 checksum: path=%s", localPath.c_str());
    }
    const std::string expected = checksums.getCompleteMd5Hex();
    FileInfo info;
    try {
        info = _sendFile(localPath, remoteRPath, rateLimiter, expected);
    } catch (const exception::Exception& e) {
        if (refusedChecksum(e)) {
            ORVIK_THROW(exception::DataCorrupt, "File corruption detected by MD5 checksum respond by server: path=%s",
                        localPath.c_str());
        }
        throw;
    }
    if (info.getETag() != expected) {
        _dropCorruptObject(remoteRPath);
        ORVIK_THROW(exception::DataCorrupt, "File corruption detected by MD5 checksum respond by server: path=%s",
                    localPath.c_str());
    }
    return info;
}

FileInfo TransferAgentZelmCloud::sendFileWithChecksum(const std::string& data, const Path& remoteRPath,
                                                      const Metadata& metaData,
                                                      const std::shared_ptr<RateLimiter>& rateLimiter)
{
    std::string copy = data;
    return sendFileWithChecksum(std::move(copy), remoteRPath, metaData, rateLimiter);
}

FileInfo TransferAgentZelmCloud::sendFileWithChecksum(std::string&& data, const Path& remoteRPath, const Metadata&,
                                                      const std::shared_ptr<RateLimiter>& rateLimiter)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    FileInfo info;
    try {
        info = _sendData(std::move(data), remoteRPath, rateLimiter);
    } catch (const exception::Exception& e) {
        if (refusedChecksum(e)) {
            ORVIK_THROW(exception::DataCorrupt,
                        "File corruption detected by MD5 checksum respond by server: remote path=%s",
                        remoteRPath.c_str());
        }
        throw;
    }
    return info;
}

FileInfo TransferAgentZelmCloud::_sendData(std::string&& data, const Path& remoteRPath,
                                           const std::shared_ptr<RateLimiter>& rateLimiter)
{
    const std::string expected = getMD5Hex(data);
    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    request.headers["ETag"] = expected;
    request.body = std::move(data);
    RestClient::Response response;
    _retryDecorator(
        [&] {
            ScopedRateResource resource(rateLimiter);
            response = _pSwift->put(request, resource.getAcquiredRate());
            const int64_t measured = _pSwift->GetInfo().lastRequest.uploadRate;
            resource.setActualUploadRate(measured);
            ORVIK_LOG_DEBUG("sendFile currentRate[%ld], lastUploadRate[%ld]",
                            static_cast<long>(resource.getAcquiredRate()), static_cast<long>(measured));
        },
        request, response);
    FileInfo info(remoteRPath);
    info.setRegType();
    info.setSize(static_cast<int64_t>(request.body.size()));
    info.setMtime(static_cast<time_t>(convert_GMT_time_str(responseHeader(response, "Last-Modified"))));
    info.setETag(responseHeader(response, "Etag"));
    if (*info.getETag() != expected) {
        _dropCorruptObject(remoteRPath);
        ORVIK_THROW(exception::DataCorrupt,
                    "File corruption detected by MD5 checksum respond by server: remote path=%s", remoteRPath.c_str());
    }
    return info;
}

void TransferAgentZelmCloud::sendEmptyFile(const Path& remoteRPath, const Metadata&)
{
    if (!isValid()) {
        ORVIK_THROW(exception::InvalidArgument, "invalid");
    }
    if (remoteRPath.str().empty()) {
        ORVIK_THROW(exception::InvalidArgument, "remoteRPath is empty");
    }
    ORVIK_LOG_INFO("TransferAgentZelmCloud::sendEmptyFile remote[%s]", remoteRPath.c_str());
    RestClient::Request request;
    request.path = _getSwiftUri(remoteRPath);
    request.headers = _getDefaultHeader();
    RestClient::Response response;
    _retryDecorator([&] { response = _pSwift->put(request, RateLimiter::UNLIMIT_RATE); }, request, response);
}

void TransferAgentZelmCloud::_dropCorruptObject(const Path& remoteRPath) noexcept
{
    try {
        removeFileIfExist(remoteRPath);
    } catch (const std::exception& e) {
        ORVIK_LOG_ERROR("failed to remove the corrupt object [%s]: %s", remoteRPath.c_str(), e.what());
    }
}

} // namespace orvik
