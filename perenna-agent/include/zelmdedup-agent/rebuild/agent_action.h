// Which maintenance the backup server asks of an agent repository before a stream writes into it.
#pragma once

#include <cstdint>
#include <optional>

#include "orvik/authinfo.h"
#include "orvik/target_info.h"
#include "task.pb.h"

namespace DedupEngine {
class RepositoryAgent;
}

namespace DedupAgent {

using AgentAction = DedupEngine::Grpc::Backup::Task::AgentAction;

// A damaged or missing cached-file list is forgiven only when the server orders a Rebuild.
AgentAction getAgentAction(const DedupEngine::RepositoryAgent& repository, const orvik::AuthInfo& authInfo,
                           const orvik::TargetInfo& targetInfo, const std::optional<uint64_t>& suspendFid);

} // namespace DedupAgent
