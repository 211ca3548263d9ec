#include "zelmdedup-agent/copy/copy_repository_locations.h"

#include "zelmdedup-engine/repository/repository.h"

namespace DedupAgent::Copy {

orvik::Path getCattFileStatePath(const orvik::Path& repoRoot)
{
    return DedupEngine::Repository(repoRoot).getDataPath().join(CATT_FILE_STATE_PATH);
}

orvik::Path getCopyRepoRootByCattFileState(const orvik::Path& cattFileStatePath)
{
    return cattFileStatePath.dirname().dirname();
}

} // namespace DedupAgent::Copy
