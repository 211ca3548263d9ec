// Where a writer's chunk pool and index pool live, with their write areas, and how far each of the
// 256 streams has committed. Nothing here touches the disk; a committed bucket id never goes back.
#pragma once

#include <array>
#include <cstdint>
#include <list>

#include "orvik/path.h"

namespace DedupEngine {

class RepositoryAgent;
class ServerRepository;

// Committed bucket id per stream, indexed by the 8-bit stream id.
using CommitIDArray = std::array<uint64_t, 256>;

class PoolControl {
public:
    PoolControl(const orvik::Path& poolPath, const orvik::Path& poolWrite, const orvik::Path& indexPoolPath,
                const orvik::Path& indexPoolWrite, uint64_t sessID, const CommitIDArray& commitIDArr);
    // The index pool lies in the index repository when the server repository has one.
    PoolControl(const ServerRepository& repository, uint64_t sessID, const CommitIDArray& commitIDArr);
    // An agent repository keeps its index files in its own pool.
    PoolControl(const RepositoryAgent& repository, uint64_t sessID, const CommitIDArray& commitIDArr);

    // Throws when this stream already committed beyond what the server reports available.
    void connectCheck(uint8_t streamID, uint64_t availableBucketID) const;
    // Returns the previous id; a lower id is refused and nothing changes.
    uint64_t commit(uint8_t streamID, uint64_t commitID);
    // All or nothing: returns the streams whose id grew, in ascending order; a single lower id
    // anywhere refuses the whole array.
    std::list<uint8_t> commit(const CommitIDArray& commitIDArr);

    uint64_t getCommitID(uint8_t streamID) const { return _stableIDs[streamID]; }
    const CommitIDArray& getCommitIDArr() const { return _stableIDs; }
    uint64_t getSessionID() const { return _sessID; }
    const orvik::Path& getPoolPath() const { return _poolPath; }
    const orvik::Path& getPoolWrite() const { return _poolWrite; }
    const orvik::Path& getIndexPoolPath() const { return _indexPoolPath; }
    const orvik::Path& getIndexPoolWritePath() const { return _indexPoolWrite; }

private:
    const orvik::Path _poolPath;
    const orvik::Path _poolWrite;
    const orvik::Path _indexPoolPath;
    const orvik::Path _indexPoolWrite;
    const uint64_t _sessID;
    CommitIDArray _stableIDs;
};

} // namespace DedupEngine
