#include "remote/thread_local_cloud_transfer_pool.h"

#include <tuple>

namespace DedupEngine {

namespace {

// The destination fields that select a transfer.
auto destinationIdentity(const orvik::AuthInfo& auth)
{
    const orvik::AuthInfo::DestinationInfo destination = auth.getDestinationInfo();
    return std::make_tuple(static_cast<int32_t>(auth.getAuthType()), auth.getAccountId(), auth.getAuthCredential(),
                           auth.getToken(), auth.getDestAddress(), destination.bucketInfo, destination.httpProxyServer);
}

} // namespace

bool ThreadLocalCloudTransferPool::AgentMapKey::operator<(const AgentMapKey& other) const
{
    // The repository decides between equal destinations, so two repositories never share a transfer.
    const auto mine = destinationIdentity(auth);
    const auto theirs = destinationIdentity(other.auth);
    if (mine != theirs) {
        return mine < theirs;
    }
    return context < other.context;
}

ThreadLocalCloudTransferPool& ThreadLocalCloudTransferPool::_GetThreadLocalPool()
{
    thread_local ThreadLocalCloudTransferPool pool;
    return pool;
}

Remote::PCloudTransfer ThreadLocalCloudTransferPool::GetAgent(const orvik::AuthInfo& auth,
                                                              const orvik::DedupResourceContext& context)
{
    return _GetThreadLocalPool()._getAgent(auth, context);
}

void ThreadLocalCloudTransferPool::RemoveAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context)
{
    _GetThreadLocalPool()._removeAgent(auth, context);
}

size_t ThreadLocalCloudTransferPool::GetPoolSize()
{
    return _GetThreadLocalPool()._getPoolSize();
}

Remote::PCloudTransfer ThreadLocalCloudTransferPool::_getAgent(const orvik::AuthInfo& auth,
                                                               const orvik::DedupResourceContext& context)
{
    AgentMapKey key{auth, context};
    const auto found = _agentMap.find(key);
    if (found != _agentMap.end()) {
        return found->second;
    }
    auto agent = std::make_shared<Remote::CloudTransfer>(auth, context);
    _agentMap.emplace(std::move(key), agent);
    return agent;
}

void ThreadLocalCloudTransferPool::_removeAgent(const orvik::AuthInfo& auth, const orvik::DedupResourceContext& context)
{
    _agentMap.erase(AgentMapKey{auth, context});
}

} // namespace DedupEngine
