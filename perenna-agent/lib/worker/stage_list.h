// Which stages a backup stream passes through, in order, and how the worker runs each stage type.
#pragma once

#include <cstdint>
#include <list>

#include "orvik/authinfo.h"
#include "orvik/repo_type/repo_type.h"
#include "zelmdedup-engine/module/module.h"
#include "zelmdedup-engine/parallel/thread_pool.h"
#include "zelmdedup-engine/repository/repo_info/repo_info.h"

namespace DedupAgent::Worker {

struct ModuleProperties {
    ModuleType type;
    Parallel::ThreadPoolMode threadMode;
    uint32_t threadNum;
    // Above `threadNum`: the pool keeps `threadNum` threads per attached stream, up to this many.
    uint32_t maxThreadNum = 0;
};

// The thread settings are fixed by the first call in the process (a single-stream worker runs its
// per-stream stages on one thread each); the destination kind does not change the list.
std::list<ModuleProperties> getModulesProperties(StreamOperationMode mode,
                                                 const DedupEngine::RepoInfo<orvik::AgentRepoType>& repoInfo,
                                                 orvik::AuthInfo::AuthType authType);

} // namespace DedupAgent::Worker
