/*
 * Asks the backup server what the agent should do next, based on the file ids recorded in the
 * local repository. An error while loading those ids is held back, because a Rebuild answer makes
 * the local record irrelevant; any other answer raises it again. Ids go out in batches, and the
 * first answer other than None ends the search.
 */
#include "zelmdedup-agent/rebuild/agent_action.h"

#include <exception>
#include <set>
#include <vector>

#include "orvik/exception/throw.h"
#include "rebuild/data_error_handling.h"
#include "zelmdedup-agent/grpc/backup_api.h"
#include "zelmdedup-engine/repository/repo_cached_files.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupAgent {

AgentAction getAgentAction(const DedupEngine::RepositoryAgent& repository, const orvik::AuthInfo& authInfo,
                           const orvik::TargetInfo& targetInfo, const std::optional<uint64_t>& suspendFid)
{
    std::exception_ptr savedError;
    std::set<uint64_t> fileIds;
    dataErrHandleWrapper([&] { fileIds = DedupEngine::RepoCachedFiles(repository.getDataPath()).load(); },
                         [&] { savedError = std::current_exception(); });
    // After a load error fileIds is empty, so this check would blame the suspended file instead of
    // the real cause.
    if (suspendFid && !savedError) {
        if (fileIds.erase(*suspendFid) == 0) {
            ORVIK_THROW(orvik::exception::DedupEngine::DedupException,
                        "Suspend file ID [% ld ] is not in repo cached files", static_cast<long>(*suspendFid));
        }
    }

    Grpc::BackupApi api(authInfo, nullptr);
    api.setTargetInfo(targetInfo);
    const auto ask = [&](const std::vector<uint64_t>& fids) {
        const AgentAction action = api.getAgentAction(fids).agent_action();
        if (savedError && action != DedupEngine::Grpc::Backup::Task::Rebuild) {
            std::rethrow_exception(savedError);
        }
        return action;
    };

    std::vector<uint64_t> reqFiles;
    reqFiles.reserve(Grpc::BackupApi::MaxAgentActionFids);
    bool isAnyRpcSent = false;
    for (const uint64_t fid : fileIds) {
        reqFiles.push_back(fid);
        if (reqFiles.size() == Grpc::BackupApi::MaxAgentActionFids) {
            const AgentAction action = ask(reqFiles);
            if (action != DedupEngine::Grpc::Backup::Task::None) {
                return action;
            }
            reqFiles.clear();
            isAnyRpcSent = true;
        }
    }
    // An empty set still needs one request to get an answer. When the ids exactly filled the last
    // batch, each batch was already answered with None, so no empty request follows.
    if (reqFiles.empty() && isAnyRpcSent) {
        return DedupEngine::Grpc::Backup::Task::None;
    }
    return ask(reqFiles);
}

} // namespace DedupAgent
