#include "zelmdedup-agent/backup/dedup_file.h"

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/backup/read_helper.h"
#include "zelmdedup-agent/backup/stream.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-agent/util/log_exception.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent::Backup {

namespace {

// One write slot.
constexpr uint64_t MaxDataLen = 2097152;
constexpr int64_t ChunkedWriteTimeoutMilli = 5000;

// Offers a piece, waits once for a free slot when none was, and offers it again.
template <class Offer> void writeOnce(Stream& stream, int64_t timeoutMilli, const Offer& offer)
{
    if (offer()) {
        return;
    }
    if (!stream.wait(timeoutMilli).canWrite) {
        ORVIK_THROW(orvik::exception::DedupEngine::WriteBufferFull,
                    "Can not write anymore, shared memory is full to write");
    }
    if (!offer()) {
        ORVIK_THROW(orvik::exception::Exception, "It's illegal to have double WriteBufferFull");
    }
}

template <class Write> void untilTaken(const Write& write)
{
    for (;;) {
        try {
            write();
            return;
        } catch (const orvik::exception::DedupEngine::WriteBufferFull&) {
            // The worker is still busy with both slots: offer the piece again.
        }
    }
}

} // namespace

DedupFile::BeginParams::BeginParams(orvik::Path filePath, std::string osName, orvik::Path lastVersionFilePath,
                                    DedupEngine::FileExtraFlag extraFlag, orvik::TargetInfo targetInfo,
                                    Defragments defragments, std::string chainId)
    : filePath(std::move(filePath)), osName(std::move(osName)), lastVersionFilePath(std::move(lastVersionFilePath)),
      extraFlag(extraFlag), targetInfo(std::move(targetInfo)), chainId(std::move(chainId)),
      defragments(std::move(defragments))
{}

std::string DedupFile::BeginParams::toStr() const
{
    return "filepath [" + filePath.str() + "], last version path[" + lastVersionFilePath.str() + "], os name[" +
           osName + "], extra flag[" + std::to_string(extraFlag.toUInt64()) + "], targetInfo[" + targetInfo.str() +
           "], chainId[" + chainId + "], defragments size [" + std::to_string(defragments.size()) + "]";
}

struct DedupFile::impl {
    StreamPtr _stream;
    bool _isCompleted = false;
    BeginParams _params;
    uint64_t _fileId = 0;
};

DedupFile::DedupFile(StreamPtr stream, BeginParams params)
    : _pImpl(std::make_unique<impl>(impl{std::move(stream), false, std::move(params), 0}))
{
    _pImpl->_fileId = _pImpl->_stream->open(_pImpl->_params, std::nullopt);
}

DedupFile::DedupFile(StreamPtr stream, const ResumeParams& params)
    : _pImpl(std::make_unique<impl>(impl{std::move(stream), false,
                                         BeginParams(params.filePath, "Unknown", params.lastVersionFilePath,
                                                     params.extraFlag, orvik::TargetInfo(), params.defragments, ""),
                                         0}))
{
    std::optional<StreamProgress> previous;
    if (params.progress.isDirty()) {
        previous = params.progress;
    }
    _pImpl->_fileId = _pImpl->_stream->open(_pImpl->_params, previous);
}

DedupFile::~DedupFile()
{
    if (_pImpl && !_pImpl->_isCompleted) {
        // The stop ends a file before its checkpoint: the backup's suspension says so.
        if (Stream::impl::stopping()) {
            ORVIK_LOG_DEBUG("The stop ended the file before its checkpoint, cancel the stream");
        } else {
            ORVIK_LOG_ERROR("Forget to checkpoint(), just cancel the stream");
        }
        try {
            _pImpl->_stream->cancel();
        } catch (const orvik::exception::Exception& e) {
            logException(e);
        }
    }
}

void DedupFile::write(uint64_t offset, const char* data, uint64_t dataLen, DedupEngine::DataType dataType,
                      int64_t timeoutMilli, orvik::ChargeInfo::Type chargeType)
{
    if (dataType == DedupEngine::Data && dataLen > MaxDataLen) {
        ORVIK_THROW(orvik::exception::Exception, "bad dataLen[%lu]: should not larger than[%zu]",
                    static_cast<unsigned long>(dataLen), static_cast<size_t>(MaxDataLen));
    }
    Stream& stream = *_pImpl->_stream;
    writeOnce(stream, timeoutMilli, [&] { return stream.write(offset, data, dataLen, dataType, chargeType); });
}

void DedupFile::write(uint64_t offset, const std::string& cloneFilePath, const std::vector<CloneInfo>& cloneInfos,
                      int64_t timeoutMilli, orvik::ChargeInfo::Type chargeType)
{
    Stream& stream = *_pImpl->_stream;
    writeOnce(stream, timeoutMilli, [&] { return stream.write(offset, cloneFilePath, cloneInfos, chargeType); });
}

void DedupFile::read(uint64_t offset, uint64_t len)
{
    _pImpl->_stream->read(offset, len);
}

std::pair<bool, std::unique_ptr<ReadHelper>> DedupFile::waitRead(int64_t timeoutMilli)
{
    if ((_pImpl->_stream->wait(timeoutMilli).action & WaitStatus::READ) != 0) {
        return {false, nullptr};
    }
    return {true, _pImpl->_stream->getReadHelper()};
}

void DedupFile::close(const EndParams& params)
{
    _pImpl->_isCompleted = true;
    _pImpl->_stream->close(params.fileSize, false, params.packedNtfsPreloadOffset);
}

bool DedupFile::waitClose(int64_t timeoutMilli)
{
    return (_pImpl->_stream->wait(timeoutMilli).action & WaitStatus::CLOSE) == 0;
}

uint64_t DedupFile::getFileId() const
{
    return _pImpl->_fileId;
}

} // namespace DedupAgent::Backup

namespace DedupAgent {

void ChunkedDedupFile::writeBuffer(const char* buffer, uint64_t writeSize, uint64_t startOffset)
{
    Backup::untilTaken([&] {
        write(startOffset, buffer, writeSize, DedupEngine::Data, Backup::ChunkedWriteTimeoutMilli,
              orvik::ChargeInfo::ByTransferSize);
    });
}

void ChunkedDedupFile::writeHoleOrZero(DedupEngine::DataType dataType, uint64_t length, uint64_t startOffset)
{
    if (dataType == DedupEngine::Data) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid dataType: Data");
    }
    Backup::untilTaken([&] {
        write(startOffset, nullptr, length, dataType, Backup::ChunkedWriteTimeoutMilli,
              orvik::ChargeInfo::ByTransferSize);
    });
}

} // namespace DedupAgent
