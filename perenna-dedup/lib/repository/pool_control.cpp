#include "zelmdedup-engine/repository/pool_control.h"

#include "orvik/exception/throw.h"
#include "repository/server_repository.h"
#include "zelmdedup-engine/repository/repository_agent.h"
#include "zelmdedup-engine/util/engine_exception.h"

namespace DedupEngine {

using orvik::exception::DedupEngine::DedupException;

PoolControl::PoolControl(const orvik::Path& poolPath, const orvik::Path& poolWrite, const orvik::Path& indexPoolPath,
                         const orvik::Path& indexPoolWrite, uint64_t sessID, const CommitIDArray& commitIDArr)
    : _poolPath(poolPath), _poolWrite(poolWrite), _indexPoolPath(indexPoolPath), _indexPoolWrite(indexPoolWrite),
      _sessID(sessID), _stableIDs(commitIDArr)
{}

PoolControl::PoolControl(const ServerRepository& repository, uint64_t sessID, const CommitIDArray& commitIDArr)
    : PoolControl(repository.getPoolPath(), repository.getPoolWritePath(), repository.getIndexPoolPath(),
                  repository.getIndexPoolWritePath(), sessID, commitIDArr)
{}

PoolControl::PoolControl(const RepositoryAgent& repository, uint64_t sessID, const CommitIDArray& commitIDArr)
    : PoolControl(repository.getPoolPath(), repository.getPoolWritePath(), repository.getPoolPath(),
                  repository.getPoolWritePath(), sessID, commitIDArr)
{}

void PoolControl::connectCheck(uint8_t streamID, uint64_t availableBucketID) const
{
    if (_stableIDs[streamID] > availableBucketID) {
        ORVIK_THROW(DedupException, "client larger than server, stream[%u], commit client[%lu], server[%lu]",
                    static_cast<unsigned>(streamID), _stableIDs[streamID], availableBucketID);
    }
}

uint64_t PoolControl::commit(uint8_t streamID, uint64_t commitID)
{
    const uint64_t previous = _stableIDs[streamID];
    if (commitID < previous) {
        ORVIK_THROW(DedupException, "Invalid commit ID[%lu][%lu], stream[%u]", commitID, previous,
                    static_cast<unsigned>(streamID));
    }
    _stableIDs[streamID] = commitID;
    return previous;
}

std::list<uint8_t> PoolControl::commit(const CommitIDArray& commitIDArr)
{
    std::list<uint8_t> grown;
    for (size_t i = 0; i < commitIDArr.size(); ++i) {
        if (_stableIDs[i] > commitIDArr[i]) {
            ORVIK_THROW(DedupException, "Invalid commit ID[%u]", static_cast<unsigned>(i));
        }
        if (_stableIDs[i] < commitIDArr[i]) {
            grown.push_back(static_cast<uint8_t>(i));
        }
    }
    _stableIDs = commitIDArr;
    return grown;
}

} // namespace DedupEngine
