// Replays what a suspended stream had written into its agent repository and names the files to commit.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "zelmdedup-engine/commit_info/commit_id_range.h"
#include "zelmdedup-engine/commit_info/commit_item.h"

namespace DedupEngine {
class IoHelper;
class PoolControl;
class Repository;
} // namespace DedupEngine

namespace DedupAgent {

class CheckpointResumer {
public:
    CheckpointResumer(const DedupEngine::Repository& repository, const DedupEngine::PoolControl& poolControl,
                      const std::shared_ptr<DedupEngine::IoHelper>& ioHelper);

    DedupEngine::CommitSet resume(const std::optional<DedupEngine::CommitIdRange>& suspendCommitIdRange,
                                  uint64_t suspendFid);

private:
    const DedupEngine::Repository& _repository;
    const DedupEngine::PoolControl& _poolControl;
    const std::shared_ptr<DedupEngine::IoHelper> _ioHelper;
};

} // namespace DedupAgent
