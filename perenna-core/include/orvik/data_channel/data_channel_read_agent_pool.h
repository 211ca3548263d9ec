// A pool of open read streams to the backup server, one per file being read.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>

#include "orvik/authinfo.h"
#include "orvik/data_channel/data_channel_read_agent.h"

namespace orvik {

// Keeps at most MaxAgents read agents with their streams and files open, each parked under the
// target it has open, so that repeated reads of a file reuse its stream. One user per target at a
// time; a borrowed agent comes back through releaseAgent. Network work runs outside the lock.
class DataChannelReadAgentPool {
public:
    static constexpr size_t MaxAgents = 10;

    explicit DataChannelReadAgentPool(const AuthInfo& authInfo);
    // Closes the files of parked agents; run it when no other thread uses the pool.
    ~DataChannelReadAgentPool();
    DataChannelReadAgentPool(const DataChannelReadAgentPool&) = delete;
    DataChannelReadAgentPool& operator=(const DataChannelReadAgentPool&) = delete;

    // An agent with the target open and a live stream. While the target is in use or the pool is
    // full it retries every 200 ms, 100 times at most, then throws ResourceBusy.
    std::unique_ptr<DataChannelReadAgent> getAgent(const Path& path, RequestFileType fileType);
    // Parks the agent again and empties the pointer; InvalidArgument for an agent that is not open
    // or does not belong here (it is closed and destroyed then).
    void releaseAgent(std::unique_ptr<DataChannelReadAgent>& agent);

private:
    using Target = DataChannelReadAgent::DataChannelReadTarget;

    std::unique_ptr<DataChannelReadAgent> _getAgent(const Target& readTarget);
    std::unique_ptr<DataChannelReadAgent> _tryGetSlotFromPool(const Target& readTarget);
    void _tryReopenAgentFromPool(const Target& readTarget, std::unique_ptr<DataChannelReadAgent>& readAgent);

    // Guards the pool's slots; never held across network work.
    std::shared_mutex _agentPoolMutex;
    // An empty slot marks a target whose agent is borrowed or being reopened.
    std::map<Target, std::unique_ptr<DataChannelReadAgent>> _agentPool;
    const AuthInfo _authInfo;
};

} // namespace orvik
