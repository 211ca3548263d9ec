/*
 * Reports uploaded bytes and the file compositions that go with them to the backup server, then
 * records where copied chunks went. _run turns a job's compositions into the records of one write
 * request, and only after the server's answer does it move the stream's commit id, upload offset
 * and translation table. _pFile holds the file in progress across jobs, so compositions must
 * arrive file by file, with end offsets that do not fall. A failed write update sets a flag that
 * makes run refuse later jobs.
 */
#include "module/vyre_updating.h"

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/logger.h"
#include "orvik/profiling/interrupt_point.h"
#include "zelmdedup-engine/util/engine_exception.h"
#include "zelmdedup-engine/util/serialization.h"

namespace DedupAgent {

namespace {

using DedupEngine::ChunkType;
using DedupEngine::DedupSource;
using DedupEngine::FIXED_CHUNK_LENGTH;
using orvik::exception::DedupEngine::DedupException;

// Runs in the constructor's initializer list, so a stream without a token fails before the API
// client is built.
const orvik::AuthInfo& requireToken(const StreamState& streamState)
{
    if (streamState.auth().getToken().empty()) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: auth dedupToken is empty");
    }
    return streamState.auth();
}

// The server keeps the fingerprints only when it does not deduplicate itself.
bool uploadsFingerprints(const EngineState& es)
{
    const std::optional<DedupSource>& source = es.agentRepoInfo().getDedupSource();
    return source && (*source == DedupSource::None || *source == DedupSource::Agent);
}

} // namespace

VyreUpdatingModule::VyreUpdatingModule(StreamState& streamState)
    : StateModule(ModuleType::VYRE_UPDATING, streamState),
      _backupApi(requireToken(streamState), streamState.getRetryPolicy())
{}

VyreUpdatingModule::~VyreUpdatingModule() = default;

uint64_t VyreUpdatingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    std::unique_ptr<Job> taken = std::move(job);
    const auto* updating = dynamic_cast<const UpdatingJob*>(taken.get());
    if (updating == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    if (_isGrpcWriteUpdateFailed) {
        ORVIK_THROW(DedupException, "Error: previous grpc update error: job seqID[%lu]", updating->seqID);
    }
    const uint64_t done = _run(*updating);
    // Reached only when _run did not throw, so the bytes of a failed update are not counted.
    _SS().progress().manageTransferredSize() += updating->getCompressedSize();
    emit(taken, -1);
    return done;
}

uint64_t VyreUpdatingModule::_run(const UpdatingJob& job)
{
    std::vector<Grpc::BackupApi::WriteFile_File> records;
    AddressTranslateMappings mappings;
    uint64_t done = 0;
    for (const std::unique_ptr<ComposingJob>& composing : job.refUploadingFiles()) {
        _checkFile(*composing);
        CWFile& file = *_pFile;
        std::string content;
        std::vector<orvik::ChargeInfo::Range> charges;
        // An empty composition is useful only as an end of file: it becomes a record without
        // content that carries the final size.
        if (composing->empty()) {
            if (!composing->isEOF()) {
                ORVIK_LOG_WARNING("invalid updating task, just skip");
                continue;
            }
        } else {
            content = orvik::toBase64(composing->serialize(), orvik::Base64Mode::STANDARD);
            // Starts at lastIdxChargeInfo, which then grows by the number taken, so that the next
            // record continues behind them: with 2 already reported, 3 more move it to 5.
            charges = file.opFile->pChargeInfo->get(file.lastIdxChargeInfo);
            for (const orvik::ChargeInfo::Range& charge : charges) {
                ORVIK_LOG_INFO("Vyre Update: add charge info, file [%s], chargeType[%u], charge offset[%lu], "
                               "current_offset:[%lu], lastIdxChargeInfo[%u]",
                               file.opFile->dstRelPath.c_str(), static_cast<unsigned>(charge.type), charge.offset,
                               file.offset, file.lastIdxChargeInfo);
            }
        }
        const std::optional<uint64_t> eofSize =
            composing->isEOF() ? std::optional<uint64_t>(composing->getEOFSize()) : std::nullopt;
        records.push_back(Grpc::BackupApi::genWriteFile(*file.opFile->fileID, content, eofSize, charges));
        file.lastIdxChargeInfo += static_cast<uint32_t>(charges.size());

        uint64_t endOffset = 0;
        if (!composing->empty()) {
            endOffset = composing->getEndOffset();
            // The end offset may stay the same but not fall: after 8192, another 8192 is accepted
            // and 4096 throws.
            if (endOffset < file.offset) {
                ORVIK_THROW(DedupException, "bad offset [%lu], previous offset [%lu]", endOffset, file.offset);
            }
            done += _processSegments(*composing, mappings);
        }
        file.offset = endOffset;
        // Closing the file here lets the next composition, even one in the same job, open another.
        if (composing->isEOF()) {
            _pFile.reset();
        }
    }

    // Uploaded bytes must come with at least one record. A job with neither still sends its
    // request and gets a commit id.
    if (records.empty() && job.getCompressedSize() != 0) {
        ORVIK_THROW(DedupException, "Empty composition record with upload size[%lu]", job.getCompressedSize());
    }
    const uint64_t commitId =
        _writeUpdate(Grpc::BackupApi::genWriteFileRequest(job.getCompressedSize(), std::move(records)));
    // The server has answered by now. Had _writeUpdate thrown, the commit id, the upload offset
    // and the table would be unchanged, and no mapping of this job would be recorded.
    _SS().setServerCommitBukID(commitId, false);
    _SS().setUploadOffset(_pFile ? _pFile->offset : 0);
    _updateTranslationTable(mappings);
    return done;
}

// A file without an id is refused at its first composition, because every record needs the id.
void VyreUpdatingModule::_checkFile(const ComposingJob& composing)
{
    if (!_pFile) {
        if (!composing.opFile->fileID) {
            ORVIK_THROW(DedupException, "file[%s] doesn't have fileId", composing.opFile->dstRelPath.c_str());
        }
        _pFile = CWFile{composing.opFile, 0, 0};
    } else if (_pFile->opFile != composing.opFile) {
        ORVIK_THROW(DedupException, "open new file without flush[%s]", _pFile->opFile->dstRelPath.c_str());
    }
}

uint64_t VyreUpdatingModule::_processSegments(const ComposingJob& composing, AddressTranslateMappings& mappings)
{
    const bool isCopy = _ES().getBackupFileMode() == BackupFileMode::Copy;
    // done takes in duplicates and empty ranges, postDeduped does not: 3 New and 5 Dup chunks give
    // 8 and 3 chunk lengths.
    uint64_t done = 0;
    uint64_t postDeduped = 0;
    for (const DedupEngine::SegmentInfo& segment : composing) {
        const uint64_t bytes = segment.getNum() * FIXED_CHUNK_LENGTH;
        switch (segment.getType()) {
        case ChunkType::Raw:
            ORVIK_THROW(DedupException, "should not have raw chunk type when updating translation table");
        case ChunkType::New:
        case ChunkType::ShortDup:
        case ChunkType::ShortZero:
            done += bytes;
            postDeduped += bytes;
            if (isCopy) {
                mappings.push_back({segment.getCopySrcChunkAddress(), segment.getAddress(), segment.getNum()});
            }
            break;
        case ChunkType::Dup:
        case ChunkType::Zero:
        case ChunkType::Hole:
            done += bytes;
            break;
        }
    }
    if (uploadsFingerprints(_ES())) {
        _uploadFingerprint(composing);
    }
    _SS().progress().managePostDedupedSize() += postDeduped;
    _SS().progress().manageFileProgress(composing.opFile->dstRelPath).managePostDedupedSize() += postDeduped;
    return done;
}

void VyreUpdatingModule::_uploadFingerprint(const ComposingJob& composing)
{
    Grpc::BackupApi::UploadFingerprint_Request request =
        DedupEngine::UploadFingerprintSerialization::SerializeRequest(composing.begin(), composing.end());
    if (!request.has_fingerprint()) {
        return;
    }
    // _pFile is still set, as _run closes the file only after _processSegments returns.
    request.set_file_id(*_pFile->opFile->fileID);
    _backupApi.uploadFingerprint(request);
}

uint64_t VyreUpdatingModule::_writeUpdate(const Grpc::BackupApi::WriteFile_Request& request)
{
    try {
        orvik::Util::InterruptPoint::setInterruptPoint("GrpcWriteUpdate_Before");
        return _backupApi.writeUpdate(request).commit_id();
    } catch (const orvik::exception::Exception&) {
        // _run has already moved the file's offset and charge index past these records, so a later
        // job must not carry on from them.
        _isGrpcWriteUpdateFailed = true;
        throw;
    }
}

void VyreUpdatingModule::_updateTranslationTable(const AddressTranslateMappings& mappings)
{
    _getMutableEs().processCattWithStreamLock([&](Copy::ChunkAddressTranslationTable& table) {
        orvik::Util::InterruptPoint::setInterruptPoint("UpdateCatt_Start");
        for (const AddressTranslateMapping& mapping : mappings) {
            // Without a source address there is no key to look the chunk up by.
            if (!mapping.srcChunkAddr.isAddressSet()) {
                continue;
            }
            // TranslatingModule looks up single chunks, so a segment of length 3 needs three
            // entries, at offsets 0, 1 and 2 on both sides. Fresh copies in each round keep i
            // relative to the segment's start.
            for (uint64_t i = 0; i < mapping.mapLength; ++i) {
                DedupEngine::ChunkAddress source = mapping.srcChunkAddr;
                DedupEngine::ChunkAddress destination = mapping.dstChunkAddr;
                table.addMapping(source.advance(i, true), destination.advance(i, true));
            }
        }
    });
}

} // namespace DedupAgent
