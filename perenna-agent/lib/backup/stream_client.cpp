// The public operations of a backup stream: commands to the worker, the wait that collects their
// answers, and the synchronous requests.

#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/json.h"
#include "orvik/logger.h"
#include "zelmdedup-agent/backup/crypto_key_store.h"
#include "zelmdedup-agent/backup/read_helper.h"
#include "zelmdedup-agent/backup/stream_impl.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/scoped_wipe.h"
#include "zelmdedup-engine/worker/error_mapping.h"

namespace DedupAgent::Backup {

namespace {

WaitStatus checkWaitStatus(const Stream::impl& s)
{
    WaitStatus status;
    if (s._asyncWriteInfo && s._asyncWriteInfo->_waitCmdCounts > 0) {
        status.action = WaitStatus::WRITE;
        status.canWrite = !s._asyncWriteInfo->full();
    }
    if (s._waitingCmds.count(Worker::CMD_OPEN_WORKER_STREAM) != 0) {
        status.action |= WaitStatus::INIT;
    }
    if (s._waitingCmds.count(Worker::CMD_CLOSE) != 0) {
        status.action |= WaitStatus::CLOSE;
        status.canWrite = false;
    }
    if (s._waitingCmds.count(Worker::CMD_CHECKPOINT) != 0) {
        status.action |= WaitStatus::CHECK_POINT;
        status.canWrite = false;
    }
    if (s._waitingCmds.count(Worker::CMD_READ) != 0) {
        status.action |= WaitStatus::READ;
    }
    return status;
}

template <class Resp, class Req>
void exchange(Worker::Client& client, Worker::Command cmd, const Req& request, Resp& response)
{
    Worker::ResponseCmd::Notify notify;
    client.send(cmd, request, response, notify);
    check_err_after_response(response.err, notify.err);
}

// Marks the stream unusable when the worker went away under a command that needs it.
template <class Body> auto disconnectGuard(Stream::impl& s, Body&& body)
{
    try {
        return body();
    } catch (const orvik::exception::Disconnect&) {
        ORVIK_LOG_ERROR("disconnect");
        s._isWorkerConnected = false;
        throw;
    }
}

} // namespace

Stream::Stream(const std::string& name, const orvik::Path& rootPath, const orvik::AuthInfo& auth,
               std::shared_ptr<CryptoKeyStore> cryptoKeyStore, StreamOperationMode mode)
    : _pImpl(std::make_unique<impl>(name, rootPath, auth, cryptoKeyStore, mode))
{
    if (cryptoKeyStore) {
        cryptoKeyStore->setRepoRoot(rootPath);
    }
}

Stream::~Stream() = default;

void Stream::init()
{
    impl& s = *_pImpl;
    ORVIK_LOG_DEBUG("[CMD] init worker stream");
    Worker::RequestCmd::OpenWorkerStream request;
    request.name = s.name;
    request.rootPath = s._rootPath.str();
    request.authText = s._auth.serialize();
    // The plain data key and the credentials leave no copy behind, also when sending fails.
    const DedupEngine::ScopedWipe wipeKey(request.cryptoKey);
    const DedupEngine::ScopedWipe wipeAuth(request.authText);
    if (s._cryptoKeyStore) {
        request.cryptoKey = s._cryptoKeyStore->getPlainKey()->str();
    }
    s._client->sendSecretAsync(Worker::CMD_OPEN_WORKER_STREAM, request);
    s._waitingCmds.insert(Worker::CMD_OPEN_WORKER_STREAM);
}

uint64_t Stream::open(const DedupFile::BeginParams& params, const std::optional<StreamProgress>& progress)
{
    impl& s = *_pImpl;
    if (!s._isWorkerConnected || s._isCanceled) {
        ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "stream can not be used");
    }
    if (s._isOpen || !s._waitingCmds.empty()) {
        ORVIK_THROW(orvik::exception::DedupEngine::ResourceOccupied,
                    "resource is occupied by another caller: isOpen[%d], isEnding[%d].", static_cast<int>(s._isOpen),
                    static_cast<int>(s._waitingCmds.empty()));
    }
    Worker::RequestCmd::Open request;
    request.file_path = params.filePath.str();
    request.last_file_path = params.lastVersionFilePath.str();
    request.is_do_resume = false;
    request.extra_flag = params.extraFlag.toUInt64();
    request.target_type = params.targetInfo.targetType;
    request.target_id = params.targetInfo.targetId;
    request.chain_id = params.chainId;
    if (progress) {
        request.progress = orvik::fmt::to_string(progress->toJson());
    }
    request.defragments = params.defragments;
    ORVIK_LOG_INFO("Open %s", params.toStr().c_str());
    Worker::ResponseCmd::Open answer;
    disconnectGuard(s, [&] {
        // The worker answers once the server has; a stop does not wait for that past its bound.
        exchange(*s._client, Worker::CMD_OPEN, request, answer);
    });
    s._assignBatch();
    s._isOpen = true;
    return answer.fileId;
}

bool Stream::write(uint64_t srcFileOffset, const char* data, uint64_t dataLen, DedupEngine::DataType dataType,
                   orvik::ChargeInfo::Type chargeType)
{
    return _pImpl->write(srcFileOffset, data, dataLen, dataType, chargeType);
}

bool Stream::write(uint64_t srcFileOffset, const std::string& cloneFilePath, const std::vector<CloneInfo>& cloneInfos,
                   orvik::ChargeInfo::Type chargeType)
{
    impl& s = *_pImpl;
    s._checkBeforeWrite(srcFileOffset, cloneInfos.size(), chargeType);
    // The worker's stages pass an empty range over silently; a caller asking for one is refused.
    for (const CloneInfo& info : cloneInfos) {
        if (info.length == 0) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "clone length should be greater than 0, offset [%lu]",
                        static_cast<unsigned long>(info.offset));
        }
    }
    s.flushBatchWrite();
    if (s._asyncWriteInfo->full()) {
        return false;
    }
    Worker::RequestCmd::WriteClone request;
    request.seqId = s._asyncWriteInfo->_seqId;
    request.offset = srcFileOffset;
    request.chargeType = chargeType;
    request.cloneFilePath = cloneFilePath;
    request.cloneInfos = cloneInfos;
    s._client->sendAsync(Worker::CMD_WRITE_CLONE, request);
    s._asyncWriteInfo->add(Worker::CMD_WRITE_CLONE);
    s._setWriteJobCount();
    s._assignBatch();
    return true;
}

void Stream::read(uint64_t offset, uint64_t len)
{
    _pImpl->read(static_cast<int64_t>(offset), static_cast<int64_t>(len));
}

std::unique_ptr<ReadHelper> Stream::getReadHelper()
{
    ORVIK_THROW(orvik::exception::DedupEngine::DedupException, "No shared memory for read.");
}

void Stream::close(uint64_t fileSize, bool blSuspend, const std::string& packedNtfsPreloadOffset)
{
    impl& s = *_pImpl;
    if (!s._isWorkerConnected || s._isCanceled) {
        ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "not valid stream");
    }
    if (!s._isOpen) {
        ORVIK_THROW(orvik::exception::Exception, "not open yet or has been closed");
    }
    s.flushBatchWrite();
    Worker::RequestCmd::Close request;
    request.fileSize = static_cast<int64_t>(fileSize);
    request.blSuspend = blSuspend;
    request.packedNtfsPreloadOffset = packedNtfsPreloadOffset;
    ORVIK_LOG_INFO("Close file. file size [%ld], is suspend[%d]", static_cast<long>(fileSize),
                   static_cast<int>(blSuspend));
    s._isOpen = false;
    ORVIK_LOG_DEBUG("[CMD] close file");
    disconnectGuard(s, [&] { s._client->sendAsync(Worker::CMD_CLOSE, request); });
    s._waitingCmds.insert(Worker::CMD_CLOSE);
}

void Stream::checkpoint()
{
    impl& s = *_pImpl;
    if (!s._isWorkerConnected || s._isCanceled) {
        ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream,
                    "Failed to checkpoint() since the stream can not be use");
    }
    if (s._waitingCmds.count(Worker::CMD_CHECKPOINT) != 0) {
        ORVIK_THROW(orvik::exception::DedupEngine::CheckpointPending, "not valid stream");
    }
    s.flushBatchWrite();
    ORVIK_LOG_DEBUG("[CMD] checkpoint: root path[%s]", s._rootPath.c_str());
    Worker::RequestCmd::CheckPoint request;
    request.rootPath = s._rootPath.str();
    s._client->sendAsync(Worker::CMD_CHECKPOINT, request);
    s._waitingCmds.insert(Worker::CMD_CHECKPOINT);
}

WaitStatus Stream::wait(int64_t timeoutMilli)
{
    impl& s = *_pImpl;
    WaitStatus status = checkWaitStatus(s);
    int64_t budget = timeoutMilli;
    for (;;) {
        try {
            s.recv_response(budget);
        } catch (const orvik::exception::Timeout&) {
            return status;
        }
        status = checkWaitStatus(s);
        const bool writesInFlight = s._asyncWriteInfo && s._asyncWriteInfo->_waitCmdCounts > 0;
        if ((!writesInFlight && s._waitingCmds.empty()) ||
            (status.action == WaitStatus::NONE && s._waitingCmds.count(Worker::CMD_READ) == 0)) {
            return WaitStatus{};
        }
        if (status.canWrite || (budget != Worker::Client::NoLimit && budget <= 0)) {
            return status;
        }
    }
}

StreamProgress Stream::progress()
{
    impl& s = *_pImpl;
    if (!s._isWorkerConnected || s._isCanceled) {
        ORVIK_THROW(orvik::exception::DedupEngine::InvalidStream, "not open yet");
    }
    Worker::RequestCmd::BackupProgress request;
    request.streamId = s._streamId;
    Worker::ResponseCmd::BackupProgress answer;
    exchange(*s._controlClient, Worker::CMD_GET_BACKUP_PROGRESS, request, answer);
    return StreamProgress(orvik::fmt::to_json(answer.progress));
}

StreamStatistic Stream::getStatistic()
{
    Worker::ResponseCmd::GetStatistic answer;
    exchange(*_pImpl->_client, Worker::CMD_GET_STATISTIC, Worker::RequestCmd::GetStatistic(), answer);
    std::vector<Json::Value> profilings;
    profilings.reserve(answer.profilings.size());
    for (const std::string& text : answer.profilings) {
        profilings.push_back(orvik::fmt::to_json(text));
    }
    return StreamStatistic(orvik::fmt::to_json(answer.progress), profilings);
}

void Stream::changeUploadRate(const std::vector<orvik::TimeRate>& timeRates)
{
    Worker::RequestCmd::ChangeUploadRate request;
    request.streamId = _pImpl->_streamId;
    request.timeRates = timeRates;
    Worker::ResponseCmd::ChangeUploadRate answer;
    exchange(*_pImpl->_controlClient, Worker::CMD_CHANGE_UPLOAD_RATE, request, answer);
}

void Stream::cancel()
{
    _pImpl->_isCanceled = true;
}

void Stream::suspend()
{
    _pImpl->_isSuspended = true;
}

std::string Stream::name() const
{
    return _pImpl->name;
}

uint8_t Stream::id() const
{
    return _pImpl->_streamId;
}

BackupFileMode Stream::mode() const
{
    return _pImpl->_mode.backupMode;
}

orvik::Path Stream::getRootPath() const
{
    return _pImpl->_rootPath;
}

orvik::Path Stream::getRepoStreamPath() const
{
    return _pImpl->_repoStreamPath;
}

orvik::AuthInfo Stream::getAuthInfo() const
{
    return _pImpl->_auth;
}

std::optional<uint64_t> Stream::getConnectionConfigId() const
{
    return _pImpl->_connectionConfigId;
}

pid_t Stream::getChildPid() const
{
    return _pImpl->_workerPid;
}

bool Stream::givenUpAtStop() const
{
    return _pImpl->_givenUpAtStop;
}

} // namespace DedupAgent::Backup
