#include "helper/ksr_stream_helper.h"

#include <agent-backup-utils/platform/device-info.h>

#include <algorithm>

#include "helper/stream_log.h"
#include "orvik/env_settings.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/path.h"
#include "perenna-client/protocol/dedup_auth_info.h"
#include "perenna-client/protocol/errors.h"
#include "records/json_text.h"
#include "zelmdedup-agent/backup/stream_action.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"
#include "zelmdedup-engine/repository/repository.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace KSR {

namespace {

using DedupAgent::Backup::DedupFile;
using DedupAgent::Backup::StreamAction;
namespace EngineError = orvik::exception::DedupEngine;

constexpr uint64_t MaxDataPiece = 2097152;
constexpr int64_t WriteWaitMilli = 1000;
constexpr int64_t InitWaitMilli = 5000;
constexpr int64_t CloseWaitMilli = 1000;
constexpr int WriteBufferFullLogEvery = 5;
constexpr const char* StopWhileWrite = "stop condition meet while write";
constexpr const char* StopWhileCheckpoint = "stop condition meet while checkpoint";
constexpr const char* StopWhileOpen = "stop condition meet while open file";
constexpr const char* StopWhileResume = "stop condition meet while resume";

DedupEngine::FileExtraFlag extraFlag(bool forceReference)
{
    DedupEngine::FileExtraFlag flag;
    if (forceReference) {
        flag.set(DedupEngine::FileExtraFlag::FORCE_REF);
    }
    return flag;
}

} // namespace

StreamHelper::StreamHelper(const std::string& mainAccountId, const std::string& streamToken,
                           const std::string& privateKey, const std::string& deviceId)
    : Helper::Stream(mainAccountId, streamToken, privateKey, deviceId)
{}

StreamHelper::~StreamHelper()
{
    orvik::threads::MutexLock lock(_mutex);
    _resumeTask.reset();
    _file.reset();
    _stream.reset();
    _authInfo.reset();
}

void StreamHelper::buildLoginIfAbsent(const std::string& certificate)
{
    if (_authInfo) {
        return;
    }
    const RepositoryServer server = locateRepositoryServer();
    _authInfo = orvik::AuthInfo::createApplianceAgentAuthInfo(orvik::getMagicAccountId(), deviceId, certificate,
                                                              streamToken, server.address, server.httpProxyServer);
}

void StreamHelper::throwIfStopped(const char* during) const
{
    if (stopRequested()) {
        ORVIK_THROW(Vyre::Agent::StopConditionMet, "%s", during);
    }
}

void StreamHelper::throwIfNoFile() const
{
    if (!_file) {
        ORVIK_THROW(Vyre::Agent::Exception, "file [%s] is not opened", openedFilePath.c_str());
    }
}

void StreamHelper::progressStep()
{
    if (!hasProgressCallback()) {
        return;
    }
    const DedupAgent::Backup::StreamProgress progress = StreamAction::getProgress(_stream);
    reportProgress(progress.getTotalWrittenSize(), progress.getChangedBlockSize());
}

Json::Value StreamHelper::getResumeTask(const std::string& certificate)
{
    orvik::threads::MutexLock lock(_mutex);
    buildLoginIfAbsent(certificate);
    try {
        _resumeTask = DedupAgent::Backup::resumeTask(*_authInfo);
    } catch (const orvik::exception::Cancel&) {
        // The stop ended a call of the resume.
        throwIfStopped(StopWhileResume);
        throw;
    }
    Json::Value answer;
    answer["has_value"] = false;
    if (const auto& interrupted = _resumeTask->getInterruptedFile()) {
        answer["has_value"] = true;
        answer["path"] = interrupted->path.str();
        answer["referencePath"] = interrupted->referencePath ? interrupted->referencePath->str() : std::string();
        answer["offset"] = Json::UInt64(interrupted->offset);
        answer["closed"] = interrupted->closed;
    }
    STREAM_LOG_INFO("get resume task: %s\n", jsonToString(answer).c_str());
    return answer;
}

bool StreamHelper::waitResumeTaskReady(int maxWaitSeconds, int retries)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_resumeTask) {
        STREAM_LOG_ERROR("should getResumeTask first\n");
        return false;
    }
    STREAM_LOG_INFO("start waiting resume task ready\n");
    // A stop ends a pass within its poll step, not after its whole wait.
    _resumeTask->setStopCondition([this] { return stopRequested(); });
    for (;;) {
        throwIfStopped(StopWhileWrite);
        if (retries == 0) {
            break;
        }
        try {
            if (!_resumeTask->wait(maxWaitSeconds).first) {
                break;
            }
        } catch (const orvik::exception::Cancel&) {
            throwIfStopped(StopWhileWrite);
            throw;
        }
        if (retries > 0) {
            --retries;
        }
    }
    STREAM_LOG_INFO("resume task ready\n");
    return true;
}

bool StreamHelper::suspend()
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_stream) {
        STREAM_LOG_ERROR("dedup stream is null\n");
        return false;
    }
    try {
        StreamAction::suspend(_stream);
    } catch (const orvik::exception::Exception& e) {
        STREAM_LOG_ERROR("dedup stream suspend failed: %s", e.what());
        return false;
    }
    return true;
}

bool StreamHelper::getStatistics(Json::Value& out)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_stream) {
        STREAM_LOG_ERROR("dedup stream is null\n");
        return false;
    }
    try {
        const DedupAgent::Backup::StreamProgress progress = StreamAction::getProgress(_stream);
        out["total_written_size"] = Json::UInt64(progress.getTotalWrittenSize());
        out["changed_block_size"] = Json::UInt64(progress.getChangedBlockSize());
        out["post_deduped_size"] = Json::UInt64(progress.getPostDedupedSize());
        out["compressed_data_size"] = Json::UInt64(progress.getCompressedDataSize());
        out["transferred_size"] = Json::UInt64(progress.getTransferredSize());
    } catch (const orvik::exception::Exception& e) {
        // A worker the stop's bound ended answers nothing more: that was logged when it was ended.
        if (!StreamAction::givenUpAtStop(_stream)) {
            STREAM_LOG_ERROR("get progress failed: %s", e.what());
        }
        return false;
    }
    return true;
}

bool StreamHelper::givenUpAtStop()
{
    orvik::threads::MutexLock lock(_mutex);
    return _stream && StreamAction::givenUpAtStop(_stream);
}

void StreamHelper::createStream(DedupAgent::CryptoKeyStorePtr keyStore, const std::string& certificate)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_stream) {
        return;
    }
    buildLoginIfAbsent(certificate);
    const orvik::Path root(repositoryPath);
    const auto repoInfo = DedupEngine::RepoInfo<orvik::AgentRepoType>::LoadRepoInfo(root);
    if (!repoInfo.getStorageAlgorithm().isRepoEncrypted()) {
        keyStore.reset();
    }
    STREAM_LOG_INFO("create stream and init, repo: %s", repositoryPath.c_str());
    const DedupAgent::StreamOperationMode mode{true, DedupAgent::BackupFileMode::Normal};
    // Held from here on: a second call changes nothing, also after a failed initialisation.
    _stream = StreamAction::create(root, *_authInfo, keyStore, mode);
    StreamAction::init(_stream);
    for (;;) {
        try {
            if (StreamAction::waitInit(_stream, InitWaitMilli)) {
                return;
            }
            // The step the stop came in ends the wait: the set-up the stop gave up is no failure.
            throwIfStopped(StopWhileWrite);
            STREAM_LOG_ERROR("wait stream init\n");
        } catch (const EngineError::ServerBusy& e) {
            STREAM_LOG_ERROR("failed to wait stream init: %s\n", e.what());
        } catch (const EngineError::NeedRollback& e) {
            STREAM_LOG_ERROR("failed to wait stream init: %s\n", e.what());
        }
        throwIfStopped(StopWhileWrite);
    }
}

bool StreamHelper::waitStreamInit(int timeoutMilli, int retries)
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_stream) {
        return false;
    }
    for (;;) {
        throwIfStopped(StopWhileWrite);
        if (retries == 0) {
            return true;
        }
        try {
            if (StreamAction::waitInit(_stream, timeoutMilli)) {
                return true;
            }
        } catch (const EngineError::ServerBusy& e) {
            STREAM_LOG_ERROR("failed to wait stream init: %s\n", e.what());
            continue;
        } catch (const EngineError::NeedRollback& e) {
            STREAM_LOG_ERROR("failed to wait stream init: %s\n", e.what());
            continue;
        }
        if (retries > 0) {
            --retries;
        }
    }
}

void StreamHelper::prepareRepository(const std::string& path, bool& created)
{
    orvik::threads::MutexLock lock(_mutex);
    repositoryPath = path;
    const orvik::Path root(path);
    if (orvik::Path(root).join(DedupEngine::Repository::FullyCreated).exists()) {
        created = false;
        return;
    }
    DedupEngine::RepositoryAgent(root).create(
        DedupEngine::StorageAlgorithm::CreateDefaultWithEncrypt(DedupEngine::EncryptAlgorithm::NONE),
        orvik::AgentRepoType::Device, orvik::AuthInfo::Krt, std::nullopt);
    created = true;
}

void StreamHelper::refreshProgress()
{
    orvik::threads::MutexLock lock(_mutex);
    progressStep();
}

void StreamHelper::changeUploadRate(const std::vector<orvik::TimeRate>& rates)
{
    orvik::threads::MutexLock lock(_mutex);
    if (_stream) {
        StreamAction::changeUploadRate(_stream, rates);
    }
}

bool StreamHelper::hasOpenFile()
{
    orvik::threads::MutexLock lock(_mutex);
    return static_cast<bool>(_file);
}

void StreamHelper::resetFile()
{
    orvik::threads::MutexLock lock(_mutex);
    _file.reset();
}

void StreamHelper::openFile(const std::string& path, const std::string& referencePath, bool forceReference, bool resume)
{
    orvik::threads::MutexLock lock(_mutex);
    // The agent library does not guard an empty stream handle.
    if (!_stream) {
        ORVIK_THROW(Vyre::Agent::Exception, "dedup stream is null");
    }
    std::unique_ptr<DedupFile> file;
    try {
        if (resume) {
            DedupFile::ResumeParams params;
            params.filePath = orvik::Path(path);
            params.lastVersionFilePath = orvik::Path(referencePath);
            params.extraFlag = extraFlag(forceReference);
            STREAM_LOG_INFO("resume file path %s", path.c_str());
            file = std::make_unique<DedupFile>(_stream, params);
        } else {
            DedupFile::BeginParams params(orvik::Path(path), agentbackuputils::DeviceInfo::getInstance().getOsDistro(),
                                          orvik::Path(referencePath), extraFlag(forceReference), orvik::TargetInfo{},
                                          {}, "");
            STREAM_LOG_INFO("create new file path %s", path.c_str());
            file = std::make_unique<DedupFile>(_stream, std::move(params));
        }
    } catch (const orvik::exception::Exception&) {
        // An open the stop cut short, its worker ended with it, is the stop's.
        throwIfStopped(StopWhileOpen);
        throw;
    }
    _file = std::move(file);
    openedFilePath = path;
}

void StreamHelper::write(uint64_t offset, uint64_t length, const char* data, bool used, bool changed)
{
    orvik::threads::MutexLock lock(_mutex);
    throwIfNoFile();
    if (used && !changed) {
        return;
    }
    const DedupEngine::DataType type = used ? DedupEngine::Data : DedupEngine::Hole;
    uint64_t done = 0;
    int failures = 0;
    while (done < length) {
        throwIfStopped(StopWhileWrite);
        const uint64_t piece = type == DedupEngine::Data ? std::min(MaxDataPiece, length - done) : length - done;
        STREAM_LOG_DEBUG("stream write: offset: %llu, length: %llu, data_type: %d, data address: %p\n",
                         static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length),
                         static_cast<int>(type), static_cast<const void*>(data));
        try {
            _file->write(offset + done, type == DedupEngine::Data ? data + done : nullptr, piece, type, WriteWaitMilli,
                         orvik::ChargeInfo::ByTransferSize);
            failures = 0;
            done += piece;
        } catch (const EngineError::WriteBufferFull&) {
            if (++failures == WriteBufferFullLogEvery) {
                STREAM_LOG_INFO("dedup write timeout %d times\n", WriteBufferFullLogEvery);
                failures = 0;
            }
        }
    }
}

void StreamHelper::checkpoint(uint64_t fileSize, const std::string& packedNtfsPreloadOffset, uint64_t& transferSize,
                              uint64_t& dedupSize)
{
    orvik::threads::MutexLock lock(_mutex);
    throwIfNoFile();
    STREAM_LOG_INFO("checkpoint start\n");
    _file->close(DedupFile::EndParams{fileSize, packedNtfsPreloadOffset});
    while (!_file->waitClose(CloseWaitMilli)) {
        throwIfStopped(StopWhileCheckpoint);
        progressStep();
    }
    STREAM_LOG_INFO("close done");
    StreamAction::checkpoint(_stream);
    for (;;) {
        throwIfStopped(StopWhileCheckpoint);
        progressStep();
        const auto [done, statistic] = StreamAction::waitCheckpoint(_stream, CloseWaitMilli);
        if (statistic) {
            transferSize = statistic->getStreamProgress().getTotalWrittenSize();
            dedupSize = statistic->getStreamProgress().getChangedBlockSize();
            STREAM_LOG_INFO("get stream transfer size %llu, dedup size %llu",
                            static_cast<unsigned long long>(transferSize), static_cast<unsigned long long>(dedupSize));
        }
        if (done) {
            STREAM_LOG_INFO("checkpoint done");
            break;
        }
    }
    progressStep();
    _file.reset();
}

} // namespace KSR
