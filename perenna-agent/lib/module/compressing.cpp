/*
 * Resolves the repository's codec once at construction, then compresses the chunks in an addressed
 * job's bucketing part in place and hands the same job on. Stream progress, and the file's when
 * the job has one, grows by the size the chunks have afterwards.
 */
#include "module/compressing.h"

#include "orvik/exception/throw.h"
#include "zelmdedup-engine/repository/storage_algorithm.h"

namespace DedupAgent {

namespace {

DedupEngine::CompressType compressTypeOf(DedupEngine::CompressAlgorithm algorithm)
{
    if (algorithm == DedupEngine::CompressAlgorithm::NONE || algorithm == DedupEngine::CompressAlgorithm::NOT_SET) {
        ORVIK_THROW(orvik::exception::Exception, "Should not execute compressing module for compress algorithm [%s]",
                    DedupEngine::StorageAlgorithm::ToString(algorithm).c_str());
    }
    return DedupEngine::CompressTypeUtility::FromCompressAlgorithm(algorithm);
}

} // namespace

CompressingModule::CompressingModule(StreamState& streamState)
    : StateModule(ModuleType::COMPRESSING, streamState),
      _compressType(compressTypeOf(streamState.ES().agentRepoInfo().getCompressAlgorithm()))
{}

uint64_t CompressingModule::run(std::unique_ptr<Job>&& job, const funcPushJob& emit, Report&)
{
    auto* addressed = dynamic_cast<AddressedJob*>(job.get());
    if (addressed == nullptr) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Error: wrong input job type");
    }
    uint64_t work = 0;
    uint64_t compressedSize = 0;
    if (addressed->hasBucketingJob()) {
        for (AddressedChunk& chunk : addressed->refBucketingJob()) {
            // A chunk that tryCompress turns down keeps its earlier compressType, so the tag
            // changes only together with the data.
            if (chunk.chunk.tryCompress(_compressType)) {
                chunk.compressType = _compressType;
            }
            if (!chunk.chunk.empty()) {
                compressedSize += chunk.chunk.size();
            }
            // Work counts whole chunk lengths before compression, so a chunk shrunk to a quarter,
            // or an empty one, still adds FIXED_CHUNK_LENGTH.
            work += DedupEngine::FIXED_CHUNK_LENGTH;
        }
    }
    Backup::StreamProgress& progress = _SS().progress();
    if (addressed->opFile) {
        progress.manageFileProgress(addressed->opFile->dstRelPath).manageCompressedDataSize() += compressedSize;
    }
    progress.manageCompressedDataSize() += compressedSize;
    emit(job, -1);
    return work;
}

} // namespace DedupAgent
