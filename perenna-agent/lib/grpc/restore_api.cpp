#include "zelmdedup-agent/grpc/restore_api.h"

#include <grpcpp/support/channel_arguments.h>

#include <chrono>
#include <cinttypes>
#include <utility>

#include "grpc/restore_api_wrapper.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/grpc/channel.h"
#include "orvik/grpc/log_msg_processor.h"
#include "orvik/grpc/message.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/target_info.h"
#include "orvik/utility"

namespace DedupAgent::Grpc {

namespace Stream = DedupEngine::Grpc::Restore::Stream;
using orvik::Grpc::callBackupServer;
using orvik::Grpc::LogMsgProcessor;

namespace {

// The ordinary channel with room for answers that carry several megabytes of file data.
std::shared_ptr<grpc::Channel> create_custom_channel(const orvik::AuthInfo& auth,
                                                     RestoreApi::Connection connection = RestoreApi::Connection::Shared)
{
    grpc::ChannelArguments args = orvik::Grpc::createChannelArgs(auth);
    args.SetMaxReceiveMessageSize(RestoreApi::MaxReceiveMessageBytes);
    if (connection == RestoreApi::Connection::Own) {
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    }
    return orvik::Grpc::createChannel(auth, args);
}

std::shared_ptr<orvik::RetryPolicy> defaultPolicyOf(const orvik::AuthInfo& auth)
{
    return orvik::RetryPolicy::GetGrpcDefaultRetryPolicy(auth.getAuthType(), orvik::exponential_retry_seconds,
                                                         std::nullopt);
}

std::string masked(const std::string& secret)
{
    return LogMsgProcessor::MaskValue(secret);
}

} // namespace

RestoreApi::RestoreApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy,
                       Connection connection)
    : GrpcApiClient(orvik::AuthInfo::PrepareRestoreApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<RestoreApiWrapper>(create_custom_channel(_auth, connection)))
{}

RestoreApi::~RestoreApi() = default;

void RestoreApi::_requireToken() const
{
    if (_auth.getToken().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "dedupToken empty");
    }
}

std::string RestoreApi::createRestoreStream(
    const orvik::AuthInfo& auth, const std::optional<orvik::TargetInfo>& targetInfo, bool isOwnSelfCache,
    const std::string& localRepoUUID, const std::optional<std::string>& connectionId, orvik::IsCancelCB isCanceled,
    const std::shared_ptr<orvik::RetryPolicy>& retryPolicy, const std::optional<std::string>& filePath,
    const std::optional<api::GetCredResponse>& credential)
{
    if (auth.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
    const std::string hexUuid = orvik::blobToHex(localRepoUUID);
    ORVIK_LOG_INFO("RestoreApi::createRestoreStream account[%s], dedupToken[%s] private[%s] sso[%s], "
                   "isOwnSelfCache[%d], localRepoUUID[%s], using credential? [%s]",
                   auth.getAccountId().c_str(), masked(auth.getToken()).c_str(), masked(auth.getPrivateKey()).c_str(),
                   masked(auth.getSsoId()).c_str(), isOwnSelfCache ? 1 : 0, hexUuid.c_str(),
                   credential ? "true" : "false");

    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareRestoreApiAuth(auth);
    RestoreApiWrapper wrapper(create_custom_channel(prepared));
    orvik::Grpc::Header header;
    if (targetInfo) {
        header.setTargetInfo(*targetInfo);
    }

    Stream::CreateStream::Request request;
    if (isOwnSelfCache) {
        request.set_own_self_cache(true);
        request.set_local_repo_uuid(hexUuid);
    }
    if (connectionId) {
        request.set_connection_id(*connectionId);
    }
    if (credential) {
        *request.mutable_cred_response() = *credential;
    } else if (filePath) {
        request.set_file_path(*filePath);
    }

    Stream::CreateStream::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        prepared,
        [&](int, grpc::ClientContext* context) {
            if (isCanceled()) {
                ORVIK_THROW(orvik::exception::Cancel, "Create restore stream is canceled");
            }
            orvik::Util::InterruptPoint::setInterruptPoint("RestoreApi::BeforeCreateStream");
            response.Clear();
            wrapper.CreateStream(context, request, response);
        },
        retryPolicy ? retryPolicy : defaultPolicyOf(prepared), header);
    orvik::Grpc::throwIfMemberNoSet(response, {"token"});
    return response.token();
}

void RestoreApi::deleteRestoreStream(const orvik::AuthInfo& auth)
{
    ORVIK_LOG_INFO("RestoreApi::deleteRestoreStream account[%s], dedupToken[%s] private[%s] sso[%s]",
                   auth.getAccountId().c_str(), masked(auth.getToken()).c_str(), masked(auth.getPrivateKey()).c_str(),
                   masked(auth.getSsoId()).c_str());
    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareRestoreApiAuth(auth);
    RestoreApiWrapper wrapper(create_custom_channel(prepared));
    Stream::CloseStream::Response response;
    callBackupServer(prepared, orvik::Grpc::Header(), defaultPolicyOf(prepared), wrapper,
                     &RestoreApiWrapper::CloseStream, Stream::CloseStream::Request(), response);
}

void RestoreApi::keepAliveStream() const
{
    _requireToken();
    ORVIK_LOG_INFO("RestoreApi::keepAliveStream");
    Stream::KeepAlive::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::KeepAlive,
                     Stream::KeepAlive::Request(), response);
}

std::pair<int, uint64_t> RestoreApi::open(const orvik::Path& path) const
{
    const std::string posixPath = path.posix_str();
    ORVIK_LOG_INFO("RestoreApi::open account[%s] dedupToken[%s] path[%s]", _auth.getAccountId().c_str(),
                   masked(_auth.getToken()).c_str(), posixPath.c_str());
    _requireToken();
    Stream::OpenFile::Request request;
    request.set_path(posixPath);
    Stream::OpenFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::OpenFile, request, response);
    return {static_cast<int>(response.fd()), response.file_size()};
}

std::pair<uint64_t, uint64_t> RestoreApi::getDataSize(int fd, uint64_t offset, uint64_t endOffset) const
{
    ORVIK_LOG_DEBUG("RestoreApi::getDataSize fd[%d] offset[%" PRIu64 "] endOffset[%" PRIu64 "]", fd, offset, endOffset);
    _requireToken();
    Stream::GetDataSize::Request request;
    request.set_fd(static_cast<uint32_t>(fd));
    request.set_offset(offset);
    request.set_end_offset(endOffset);
    Stream::GetDataSize::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::GetDataSize, request,
                     response);
    return {response.data_chunk_byte(), response.zero_chunk_byte()};
}

orvik::BlockInfoList RestoreApi::getBlockLocations(int fd, uint64_t offset, uint64_t endOffset,
                                                   uint32_t maxBlockNumber) const
{
    ORVIK_LOG_DEBUG("RestoreApi::getBlockLocations fd[%d] offset[%" PRIu64 "] endOffset[%" PRIu64
                    "] maxBlockNumber[%u]",
                    fd, offset, endOffset, maxBlockNumber);
    _requireToken();
    Stream::LocateBlock::Request request;
    request.set_fd(static_cast<uint32_t>(fd));
    request.set_offset(offset);
    request.set_end_offset(endOffset);
    request.set_max_block_number(maxBlockNumber);
    Stream::LocateBlock::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::LocateBlock, request,
                     response);
    orvik::BlockInfoList blocks;
    for (const Stream::LocateBlock::Response::Block& block : response.blocks()) {
        blocks.push_back({block.is_zero(), block.offset(), block.chunk_count()});
    }
    return blocks;
}

std::string RestoreApi::read(int fd, uint64_t offset, uint64_t endOffset) const
{
    ORVIK_LOG_DEBUG("RestoreApi::read fd[%d] offset[%" PRIu64 "] endOffset[%" PRIu64 "]", fd, offset, endOffset);
    _requireToken();
    Stream::ReadFile::Request request;
    request.set_fd(static_cast<uint32_t>(fd));
    request.set_offset(offset);
    request.set_end_offset(endOffset);
    Stream::ReadFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::ReadFile, request, response);
    return std::move(*response.mutable_blocks());
}

uint64_t RestoreApi::getProgress(int fd) const
{
    ORVIK_LOG_DEBUG("RestoreApi::getProgress fd[%d]", fd);
    _requireToken();
    Stream::GetProgress::Request request;
    request.add_fds(static_cast<uint32_t>(fd));
    Stream::GetProgress::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::GetProgress, request,
                     response);
    if (response.progress_size() != 1) {
        ORVIK_THROW(orvik::exception::Exception, "Invalid retJson size[%d]", response.progress_size());
    }
    const Stream::GetProgress::Response::Progress& progress = response.progress(0);
    if (progress.fd() != static_cast<uint32_t>(fd)) {
        ORVIK_THROW(orvik::exception::Exception, "return fd[%d] not match [%d]", static_cast<int>(progress.fd()), fd);
    }
    return progress.read_size();
}

void RestoreApi::close(int fd) const
{
    ORVIK_LOG_INFO("RestoreApi::close fd[%d]", fd);
    _requireToken();
    Stream::CloseFile::Request request;
    request.set_fd(static_cast<uint32_t>(fd));
    Stream::CloseFile::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::CloseFile, request, response);
}

std::string RestoreApi::readBucketData(const std::string& chunkMaps, const orvik::BucketSeqInfo& bukSeqInfo) const
{
    _requireToken();
    Stream::ReadBucketData::Request request;
    request.set_chunk_maps(chunkMaps);
    if (!bukSeqInfo.empty()) {
        const Json::Value json = bukSeqInfo.toJson();
        Stream::ReadBucketData::BucketSeqInfo* seqInfo = request.mutable_bucket_seq_info();
        seqInfo->set_avail_bucket_id(json["avail_bucket_id"].asUInt64());
        seqInfo->set_stream_id(json.get("stream_id", 0).asUInt());
        seqInfo->set_seq_id(json["seq_id"].asUInt64());
    }
    // The chunk maps are logged by length only: they are large and say nothing a reader needs.
    const auto started = std::chrono::steady_clock::now();
    Stream::ReadBucketData::Response response;
    try {
        callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &RestoreApiWrapper::ReadBucketData, request,
                         response);
    } catch (const orvik::exception::Exception& e) {
        ORVIK_LOG_ERROR("failed to RestoreApi::readBucketData, account[%s], dedupToken[%s] chunkMaps[%zu bytes] "
                        "avail_bucket[%s], exception[%s]",
                        _auth.getAccountId().c_str(), masked(_auth.getToken()).c_str(), chunkMaps.size(),
                        bukSeqInfo.str().c_str(), e.getExceptionName().c_str());
        throw;
    }
    const long elapsedMs = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    ORVIK_LOG_DEBUG("RestoreApi::readBucketData, elapse_milliseconds[%ld], account[%s], dedupToken[%s] "
                    "chunkMaps[%zu bytes] avail_bucket[%s]",
                    elapsedMs, _auth.getAccountId().c_str(), masked(_auth.getToken()).c_str(), chunkMaps.size(),
                    bukSeqInfo.str().c_str());
    return std::move(*response.mutable_blocks());
}

} // namespace DedupAgent::Grpc
