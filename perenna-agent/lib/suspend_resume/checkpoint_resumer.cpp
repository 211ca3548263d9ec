#include "zelmdedup-agent/suspend_resume/checkpoint_resumer.h"

#include "orvik/exception/throw.h"

namespace DedupAgent {

CheckpointResumer::CheckpointResumer(const DedupEngine::Repository& repository,
                                     const DedupEngine::PoolControl& poolControl,
                                     const std::shared_ptr<DedupEngine::IoHelper>& ioHelper)
    : _repository(repository), _poolControl(poolControl), _ioHelper(ioHelper)
{}

// The replay reads the suspended stream's compositions back through the I/O helper; until it
// exists a suspended agent stream cannot continue and fails its opening.
DedupEngine::CommitSet CheckpointResumer::resume(const std::optional<DedupEngine::CommitIdRange>&, uint64_t suspendFid)
{
    ORVIK_THROW(orvik::exception::NoImplement, "checkpoint replay of suspended file [%lu] is not available",
                suspendFid);
}

} // namespace DedupAgent
