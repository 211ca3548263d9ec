// Each thread's own cloud transfers, one per destination and repository, so that a thread reuses
// its transfer and no transfer is used by two threads through the pool. No lock: every thread
// reaches only its own map, which goes away when the thread ends.
#pragma once

#include <cstddef>
#include <map>

#include "orvik/authinfo.h"
#include "orvik/resource_context/dedup_resource_context.h"
#include "zelmdedup-engine/remote/cloud_transfer.h"

namespace DedupEngine {

class ThreadLocalCloudTransferPool {
public:
    // Destinations that differ only in their ports or Azure details share a transfer.
    struct AgentMapKey {
        orvik::AuthInfo auth;
        orvik::DedupResourceContext context;

        bool operator<(const AgentMapKey& other) const;
    };

    static Remote::PCloudTransfer GetAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context);
    // A holder of the removed transfer may go on using it.
    static void RemoveAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context);
    static size_t GetPoolSize();

private:
    static ThreadLocalCloudTransferPool& _GetThreadLocalPool();

    Remote::PCloudTransfer _getAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context);
    void _removeAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context);
    size_t _getPoolSize() const { return _agentMap.size(); }

    std::map<AgentMapKey, Remote::PCloudTransfer> _agentMap;
};

} // namespace DedupEngine
