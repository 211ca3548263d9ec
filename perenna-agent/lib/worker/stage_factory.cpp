/*
 * Turns a stage type into a new stage object that the caller owns, through one switch over the
 * types. Most stages are bound to the state of the stream they are built for, while the chunking
 * and buffering stages are built without it.
 */
#include "worker/stage_factory.h"

#include "module/addressing.h"
#include "module/bucketing.h"
#include "module/buffering.h"
#include "module/buffering_file_job.h"
#include "module/chunking.h"
#include "module/cloning.h"
#include "module/compressing.h"
#include "module/deduping.h"
#include "module/encrypting.h"
#include "module/last_version_deduping.h"
#include "module/sampling.h"
#include "module/translating.h"
#include "module/uploading.h"
#include "module/vyre_updating.h"
#include "orvik/exception/throw.h"

namespace DedupAgent::Worker {

// A type without a case of its own ends in the default branch and throws, so a stage added to the
// chain needs a case here too.
std::unique_ptr<Module> makeStage(ModuleType type, StreamState& stream)
{
    switch (type) {
    case ModuleType::CHUNKING:
        return std::make_unique<ChunkingModule>();
    // One class serves four positions in the chain, so it is told which one it is:
    // BUFFERING_UPLOAD, for instance, yields a BufferingModule constructed with that type. The
    // buffering of file jobs has a class of its own.
    case ModuleType::BUFFERING:
    case ModuleType::BUFFERING_COMPRESS:
    case ModuleType::BUFFERING_ENCRYPT:
    case ModuleType::BUFFERING_UPLOAD:
        return std::make_unique<BufferingModule>(type);
    case ModuleType::BUFFERING_FILE_JOB:
        return std::make_unique<BufferingFileJobModule>();
    case ModuleType::LAST_VERSION_DEDUPING:
        return std::make_unique<LastVersionDedupingModule>(stream);
    case ModuleType::TRANSLATING:
        return std::make_unique<TranslatingModule>(stream);
    case ModuleType::DEDUPING:
        return std::make_unique<DedupingModule>(stream);
    case ModuleType::CLONING:
        return std::make_unique<CloningModule>(stream);
    case ModuleType::ADDRESSING:
        return std::make_unique<AddressingModule>(stream);
    case ModuleType::COMPRESSING:
        return std::make_unique<CompressingModule>(stream);
    case ModuleType::ENCRYPTING:
        return std::make_unique<EncryptingModule>(stream);
    case ModuleType::BUCKETING:
        return std::make_unique<BucketingModule>(stream);
    case ModuleType::UPLOADING:
        return std::make_unique<UploadingModule>(stream);
    case ModuleType::VYRE_UPDATING:
        return std::make_unique<VyreUpdatingModule>(stream);
    case ModuleType::SAMPLING:
        return std::make_unique<SamplingModule>(stream);
    default:
        ORVIK_THROW(orvik::exception::InvalidArgument, "invalid thread pool module type [%d]", static_cast<int>(type));
    }
}

} // namespace DedupAgent::Worker
