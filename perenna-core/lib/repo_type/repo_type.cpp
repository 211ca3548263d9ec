#include "orvik/repo_type/repo_type.h"

#include "orvik/exception/throw.h"

namespace orvik {

RepoTypeUtility::RepoTypeVariant RepoTypeUtility::GetRepoTypeVariant(RepoType value)
{
    if (_AllServerRepoTypeSet.count(value) != 0) {
        return static_cast<ServerRepoType>(value);
    }
    if (_AllAgentRepoTypeSet.count(value) != 0) {
        return static_cast<AgentRepoType>(value);
    }
    ORVIK_THROW(exception::InvalidArgument, "Unknown repoTypeVal[%u]", static_cast<unsigned>(value));
}

} // namespace orvik
