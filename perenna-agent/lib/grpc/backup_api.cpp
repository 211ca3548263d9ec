#include "zelmdedup-agent/grpc/backup_api.h"

#include <cinttypes>
#include <utility>

#include "grpc/backup_api_wrapper.h"
#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/grpc/backup_call.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/profiling/interrupt_point.h"
#include "orvik/target_info.h"

namespace DedupAgent::Grpc {

namespace Stream = DedupEngine::Grpc::Backup::Stream;
using orvik::Grpc::callBackupServer;

namespace {

// The server's chunk maps as engine maps; every presence field must be there, or none is taken.
std::list<DedupEngine::ChunkMapRead> toChunkMaps(const google::protobuf::RepeatedPtrField<Stream::ChunkMap>& maps)
{
    std::list<DedupEngine::ChunkMapRead> result;
    for (const Stream::ChunkMap& map : maps) {
        orvik::Grpc::throwIfMemberNoSet(map, {"is_zero", "offset", "counts", "is_inherited"});
        if (map.is_zero()) {
            result.emplace_back(map.offset(), map.counts(), map.is_inherited());
            continue;
        }
        orvik::Grpc::throwIfMemberNoSet(map, {"addr", "repeat"});
        orvik::Grpc::throwIfMemberNoSet(map.addr(), {"id", "index"});
        const DedupEngine::ChunkAddress first(map.addr().id(), static_cast<uint16_t>(map.addr().index()));
        result.emplace_back(map.offset(), first, static_cast<uint16_t>(map.counts()),
                            static_cast<uint16_t>(map.repeat()), map.is_inherited());
    }
    return result;
}

orvik::Grpc::Header withResumeMarker(const orvik::Grpc::Header& base)
{
    orvik::Grpc::Header header = base;
    header.setResumeForCompatibility();
    return header;
}

} // namespace

BackupApi::BackupApi(const orvik::AuthInfo& auth, std::shared_ptr<orvik::RetryPolicy> retryPolicy)
    : GrpcApiClient(orvik::AuthInfo::PrepareBackupApiAuth(auth), std::move(retryPolicy)),
      _apiWrapper(std::make_unique<BackupApiWrapper>(orvik::Grpc::createChannel(_auth)))
{}

BackupApi::~BackupApi() = default;

void BackupApi::_requireToken() const
{
    if (_auth.getToken().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "dedupToken empty");
    }
}

BackupApi::CreateStreamReturnType BackupApi::createStream(const std::string& localRepoUuid,
                                                          const std::optional<uint64_t>& cryptoKeyId)
{
    const std::string hexUuid = orvik::blobToHex(localRepoUuid);
    ORVIK_LOG_INFO("create stream account[%s], crypto key id[%" PRId64 "], local repo uuid[%s](%zu) from %zu bytes",
                   _auth.getAccountId().c_str(), cryptoKeyId ? static_cast<int64_t>(*cryptoKeyId) : int64_t{-1},
                   hexUuid.c_str(), hexUuid.size(), localRepoUuid.size());
    _requireToken();

    Stream::CreateStream::Request request;
    request.set_local_repo_uuid(hexUuid);
    if (cryptoKeyId) {
        request.set_data_key_id(*cryptoKeyId);
    }
    Stream::CreateStream::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::CreateStream,
                     request, response);

    CreateStreamReturnType result;
    result.streamId = static_cast<uint8_t>(response.stream_id());
    result.availBucketId = response.avail_bucket_id();
    result.sequenceId = response.sequence_id();
    if (response.has_resume_stream_info()) {
        result.resumed = true;
        const Stream::ResumeStreamInfo& resume = response.resume_stream_info();
        if (resume.has_start_commit_addr_id() != resume.has_end_commit_addr_id()) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "commit addr id existence [%d, %d] not align.",
                        resume.has_start_commit_addr_id() ? 1 : 0, resume.has_end_commit_addr_id() ? 1 : 0);
        }
        if (resume.has_start_commit_addr_id()) {
            result.suspendCommitIdRange.emplace(resume.start_commit_addr_id(), resume.end_commit_addr_id());
        }
        if (resume.has_suspend_fid()) {
            result.suspendFid = resume.suspend_fid();
        }
        if (resume.has_suspend_offset()) {
            result.suspendOffset = resume.suspend_offset();
        }
    }
    return result;
}

BackupApi::OpenFile_Response BackupApi::openForWrite(const orvik::Path& filePath, const orvik::Path& refPath,
                                                     uint64_t extraFlag, const orvik::TargetInfo& targetInfo,
                                                     const std::optional<std::string>& defaultChainId)
{
    ORVIK_LOG_INFO("open for write account[%s], path[%s], reference[%s], extra flag[%" PRIu64 "], chain[%s]",
                   _auth.getAccountId().c_str(), filePath.c_str(), refPath.c_str(), extraFlag,
                   defaultChainId.value_or("0").c_str());
    _requireToken();

    Stream::OpenFile::Request request;
    request.set_path(filePath.posix_str());
    request.set_reference_path(refPath.str().empty() ? std::string() : refPath.posix_str());
    request.set_charged_by("transfer");
    request.set_extra_flag(extraFlag);
    if (!targetInfo.targetType.empty() || !targetInfo.targetId.empty()) {
        request.mutable_target_info()->set_target_type(targetInfo.targetType);
        request.mutable_target_info()->set_target_id(targetInfo.targetId);
    }
    if (defaultChainId) {
        request.set_default_chain_id(*defaultChainId);
    }
    OpenFile_Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::OpenFile,
                     request, response);
    return response;
}

uint64_t BackupApi::resume(const orvik::Path& filePath, const orvik::Path& reference)
{
    return openForWrite(filePath, reference, 0, orvik::TargetInfo{}, std::nullopt).file_id();
}

BackupApi::DedupQuery_Response BackupApi::dedupQuery(const DedupQuery_Request& request)
{
    _requireToken();
    DedupQuery_Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::DedupQuery,
                     request, response);
    return response;
}

BackupApi::ReferenceBlock_Response BackupApi::readReferenceBlock(const ReferenceBlock_Request& request)
{
    _requireToken();
    ReferenceBlock_Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper,
                     &BackupApiWrapper::ReferenceBlock, request, response);
    return response;
}

BackupApi::ResultCompositions BackupApi::readCompositions(uint64_t fileID, uint64_t offset, uint64_t len,
                                                          uint32_t maxDataSize, uint32_t maxChunkCounts)
{
    if (len == 0 || maxChunkCounts == 0) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid len[%lu] or maxChunkCounts[%u]", len, maxChunkCounts);
    }
    Stream::ReadReferenceCompositions::Request request;
    request.set_file_id(fileID);
    request.set_offset(offset);
    request.set_length(len);
    request.set_max_data_size(maxDataSize);
    request.set_max_chunks(maxChunkCounts);
    Stream::ReadReferenceCompositions::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper,
                     &BackupApiWrapper::ReadReferenceCompositions, request, response);
    orvik::Grpc::throwIfMemberNoSet(response, {"end_offset", "data_size"});
    return {toChunkMaps(response.compositions()), response.end_offset(), response.data_size()};
}

BackupApi::ResultCompositions BackupApi::clone(const Clone_Request& request)
{
    Stream::Clone::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::Clone,
                     request, response);
    orvik::Grpc::throwIfMemberNoSet(response, {"end_offset"});
    return {toChunkMaps(response.compositions()), response.end_offset(), 0};
}

BackupApi::WriteFile_Response BackupApi::writeUpdate(const WriteFile_Request& request)
{
    _requireToken();
    WriteFile_Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::WriteFile,
                     request, response);
    return response;
}

void BackupApi::uploadPreloadOffset(const UploadFileOffset_Request& request)
{
    _requireToken();
    Stream::UploadFileOffset::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper,
                     &BackupApiWrapper::UploadFileOffset, request, response);
}

void BackupApi::uploadPreloadOffset(uint64_t fileId, const std::string& packedNtfsPreloadOffset)
{
    uploadPreloadOffset(genUploadFileOffsetRequest(fileId, packedNtfsPreloadOffset));
}

void BackupApi::close(uint64_t fileId, int64_t eofSize)
{
    ORVIK_LOG_INFO("close fileId[%lu], eofSize[%lu]", fileId, static_cast<uint64_t>(eofSize));
    _requireToken();
    Stream::CloseFile::Request request;
    request.set_eof_size(eofSize);
    request.set_file_id(fileId);
    Stream::CloseFile::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::CloseFile,
                     request, response);
}

BackupApi::Checkpoint_Response BackupApi::checkpoint(const std::set<uint8_t>& streamIds)
{
    ORVIK_LOG_INFO("checkpoint stream id list[%s]", orvik::fmt::join(streamIds, ",").c_str());
    _requireToken();
    Stream::Checkpoint::Request request;
    for (const uint8_t streamId : streamIds) {
        request.add_stream_id_list(streamId);
    }
    Checkpoint_Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper, &BackupApiWrapper::Checkpoint,
                     request, response);
    for (const auto& commit : response.commit_infos()) {
        if (commit.stream_id() > UINT8_MAX) {
            ORVIK_THROW(orvik::exception::Exception, "invalid stream_id from multi-stream checkpoint[%s], commit[%s]",
                        orvik::Grpc::MessageToString(request).c_str(), orvik::Grpc::MessageToString(commit).c_str());
        }
    }
    return response;
}

std::map<uint64_t, BackupApi::BucketExtentSet>
BackupApi::queryBucketExtentSet(const std::set<uint64_t>& accessingBucketAddressIds,
                                const std::set<uint64_t>& prefetchingBucketAddressIds)
{
    Stream::QueryBucketExtentSet::Request request;
    for (const uint64_t id : accessingBucketAddressIds) {
        request.add_accessing_bucket_address_ids(id);
    }
    for (const uint64_t id : prefetchingBucketAddressIds) {
        request.add_perfetching_bucket_address_ids(id);
    }
    Stream::QueryBucketExtentSet::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        _auth,
        [this, request, &response](int, grpc::ClientContext* context) {
            orvik::Util::InterruptPoint::setInterruptPoint("BackupApi::BeforeQueryBucketExtentSet");
            response.Clear();
            _apiWrapper->QueryBucketExtentSet(context, request, response);
        },
        _retryPolicy, withResumeMarker(_baseHeader));

    std::map<uint64_t, BucketExtentSet> result;
    for (const auto& mapping : response.bucket_extent_set_mappings()) {
        const uint64_t id = mapping.bucket_address_id();
        if (!accessingBucketAddressIds.contains(id) && !prefetchingBucketAddressIds.contains(id)) {
            ORVIK_THROW(orvik::exception::Exception, "Redundant bucketAddressId [%lu]", id);
        }
        if (!result.contains(id)) {
            // Throws std::invalid_argument for a character other than '0' and '1'.
            result.emplace(id, BucketExtentSet(mapping.bucket_extent_set_string()));
        }
    }
    for (const uint64_t id : accessingBucketAddressIds) {
        if (!result.contains(id)) {
            ORVIK_THROW(orvik::exception::Exception, "Unhandled bucketAddressId [%lu]", id);
        }
    }
    return result;
}

uint64_t BackupApi::handleDuplicatedCopy(const HandleDuplicatedCopy_Request& request)
{
    Stream::HandleDuplicatedCopy::Response response;
    callBackupServer(_auth, withResumeMarker(_baseHeader), _retryPolicy, *_apiWrapper,
                     &BackupApiWrapper::HandleDuplicatedCopy, request, response);
    return response.destination_fid();
}

void BackupApi::uploadFingerprint(const UploadFingerprint_Request& request)
{
    Stream::UploadFingerprint::Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::UploadFingerprint, request,
                     response);
}

BackupApi::GetSuspendInfo_Response BackupApi::getSuspendInfo()
{
    _requireToken();
    GetSuspendInfo_Response response;
    callBackupServer(_auth, _baseHeader, _retryPolicy, *_apiWrapper, &BackupApiWrapper::GetSuspendInfo,
                     Stream::GetSuspendInfo::Request(), response);
    return response;
}

BackupApi::KeepAlive_Response BackupApi::keepAlive()
{
    _requireToken();
    const orvik::Grpc::Header header = _baseHeader;
    const std::unique_ptr<grpc::ClientContext> context = header.createClientContext(_auth);
    KeepAlive_Response response;
    orvik::Grpc::runAbortable(*context, [&] {
        const grpc::Status status = _apiWrapper->keepAliveOnce(context.get(), Stream::KeepAlive::Request(), response);
        orvik::Grpc::checkResponse(*context, status);
    });
    return response;
}

void BackupApi::DeleteStream(const orvik::AuthInfo& auth, bool isSuspended,
                             std::shared_ptr<orvik::RetryPolicy> retryPolicy)
{
    const orvik::AuthInfo prepared = orvik::AuthInfo::PrepareBackupApiAuth(auth);
    if (prepared.getAccountId().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "accountId empty");
    }
    BackupApiWrapper wrapper(orvik::Grpc::createChannel(prepared));
    Stream::CloseStream::Request request;
    request.add_stream(prepared.getToken());
    request.set_is_suspended(isSuspended);
    Stream::CloseStream::Response response;
    orvik::Grpc::grpcServiceRetryDecorator(
        prepared,
        [&wrapper, &request, &response](int, grpc::ClientContext* context) {
            orvik::Util::InterruptPoint::setInterruptPoint("BackupApi::BeforeDeleteStream");
            response.Clear();
            wrapper.CloseStream(context, request, response);
        },
        std::move(retryPolicy), orvik::Grpc::Header());
}

BackupApi::WriteFile_File BackupApi::genWriteFile(uint64_t fileId, const std::string& content,
                                                  const std::optional<uint64_t>& EOFSize,
                                                  const std::vector<orvik::ChargeInfo::Range>& chargeInfo)
{
    WriteFile_File file;
    file.set_file_id(fileId);
    file.set_comp_data(content);
    if (EOFSize) {
        file.set_eof_size(*EOFSize);
    }
    for (const orvik::ChargeInfo::Range& range : chargeInfo) {
        Stream::ChargeInfo* charge = file.add_charge_info();
        charge->set_offset(range.offset);
        charge->set_charge_type(static_cast<Stream::ChargeInfo::ChargeType>(range.type));
    }
    return file;
}

BackupApi::WriteFile_Request BackupApi::genWriteFileRequest(uint64_t compressedSize,
                                                            std::vector<WriteFile_File>&& files)
{
    WriteFile_Request request;
    request.set_compressed_size(compressedSize);
    for (WriteFile_File& file : files) {
        *request.add_files() = std::move(file);
    }
    return request;
}

BackupApi::UploadFileOffset_Request BackupApi::genUploadFileOffsetRequest(uint64_t fileId,
                                                                          const std::string& packedNtfsPreloadOffset)
{
    if (packedNtfsPreloadOffset.empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Preload Offset empty");
    }
    UploadFileOffset_Request request;
    request.set_file_id(fileId);
    const orvik::NtfsOffset::PreloadOffsetList offsets(packedNtfsPreloadOffset);
    for (const auto& [priority, list] : offsets.getOffsets()) {
        for (const orvik::NtfsOffset::PreloadOffset& offset : list) {
            Stream::UploadFileOffset::Request::PreloadOffset* entry = nullptr;
            switch (priority) {
            case orvik::NtfsOffset::Mount:
                entry = request.add_mount();
                break;
            case orvik::NtfsOffset::MFT:
                entry = request.add_mft();
                break;
            case orvik::NtfsOffset::Index:
                entry = request.add_index();
                break;
            default:
                ORVIK_THROW(orvik::exception::Exception, "priority[%d] should not reach here",
                            static_cast<int>(priority));
            }
            entry->set_offset(offset.globalOffset);
            entry->set_length(offset.length);
        }
    }
    return request;
}

} // namespace DedupAgent::Grpc
