#include "orvik/data_channel/data_channel_read_agent_pool.h"

#include <mutex>

#include "orvik/exception/exception"
#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/grpc/header.h"
#include "orvik/grpc/retry_decorator.h"
#include "orvik/logger.h"
#include "orvik/utility"

namespace orvik {

namespace {

constexpr int BusyRetryCount = 100;
constexpr int BusyRetrySleepMs = 200;

unsigned typeNumber(RequestFileType fileType)
{
    return static_cast<unsigned>(fileType);
}

// An agent that cannot be parked: its file is closed and it is destroyed.
void closeAndDestroy(std::unique_ptr<DataChannelReadAgent>& agent)
{
    try {
        agent->readFinish();
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "releaseAgent");
    }
    agent.reset();
}

} // namespace

DataChannelReadAgentPool::DataChannelReadAgentPool(const AuthInfo& authInfo) : _authInfo(authInfo) {}

DataChannelReadAgentPool::~DataChannelReadAgentPool()
{
    for (auto& [target, agent] : _agentPool) {
        if (!agent) {
            ORVIK_LOG_ERROR("path [%s] type [%u] is still using", target.getPath().c_str(),
                            typeNumber(target.getFileType()));
            continue;
        }
        try {
            agent->readFinish();
        } catch (...) {
            orvik::exception::handleException(orvik::exception::HandleType::Ignore, "RemoteIoHelper");
        }
    }
}

std::unique_ptr<DataChannelReadAgent> DataChannelReadAgentPool::getAgent(const Path& path, RequestFileType fileType)
{
    const Target target(path, fileType);
    for (int retry = 0;; ++retry) {
        try {
            return _getAgent(target);
        } catch (const orvik::exception::ResourceBusy&) {
            if (retry >= BusyRetryCount) {
                throw;
            }
        }
        orvik::msleep(BusyRetrySleepMs);
    }
}

void DataChannelReadAgentPool::releaseAgent(std::unique_ptr<DataChannelReadAgent>& agent)
{
    if (!agent) {
        ORVIK_LOG_WARNING("releaseAgent fail, agent not exist");
        return;
    }
    if (!agent->isOpened()) {
        agent.reset();
        ORVIK_THROW(orvik::exception::InvalidArgument, "Releasing not opened agent");
    }
    const Target key = *agent->getReadTarget();
    {
        std::shared_lock lock(_agentPoolMutex);
        const auto found = _agentPool.find(key);
        // An empty slot is written back only by the one user it belongs to, so the shared lock suffices.
        if (found != _agentPool.end() && !found->second) {
            found->second = std::move(agent);
            return;
        }
        if (found == _agentPool.end()) {
            lock.unlock();
            closeAndDestroy(agent);
            ORVIK_THROW(orvik::exception::InvalidArgument, "Releasing agent not belong to this agent pool, path [%s]",
                        key.getPath().c_str());
        }
    }
    closeAndDestroy(agent);
    ORVIK_THROW(orvik::exception::InvalidArgument, "Releasing duplicate agent, path [%s]", key.getPath().c_str());
}

std::unique_ptr<DataChannelReadAgent> DataChannelReadAgentPool::_getAgent(const Target& readTarget)
{
    std::unique_ptr<DataChannelReadAgent> agent;
    bool mustReopen = false;
    {
        std::unique_lock lock(_agentPoolMutex);
        const auto found = _agentPool.find(readTarget);
        if (found == _agentPool.end()) {
            agent = _tryGetSlotFromPool(readTarget);
            _agentPool.emplace(readTarget, nullptr);
            mustReopen = true;
        } else if (!found->second) {
            ORVIK_THROW(orvik::exception::ResourceBusy, "Agent is using by other, get agent fail for path %s type %u",
                        readTarget.getPath().c_str(), typeNumber(readTarget.getFileType()));
        } else {
            agent = std::move(found->second);
        }
    }
    if (mustReopen || agent->isDisconnect()) {
        try {
            _tryReopenAgentFromPool(readTarget, agent);
        } catch (...) {
            {
                std::unique_lock lock(_agentPoolMutex);
                _agentPool.erase(readTarget);
            }
            agent.reset();
            throw;
        }
    }
    return agent;
}

std::unique_ptr<DataChannelReadAgent> DataChannelReadAgentPool::_tryGetSlotFromPool(const Target& readTarget)
{
    if (_agentPool.size() < MaxAgents) {
        return std::make_unique<DataChannelReadAgent>(_authInfo, nullptr, nullptr);
    }
    // Full: take the stream of the first parked agent in target order.
    for (auto entry = _agentPool.begin(); entry != _agentPool.end(); ++entry) {
        if (entry->second) {
            std::unique_ptr<DataChannelReadAgent> agent = std::move(entry->second);
            _agentPool.erase(entry);
            return agent;
        }
    }
    ORVIK_THROW(orvik::exception::ResourceBusy, "Agent pool is full, get agent fail for path %s type %u",
                readTarget.getPath().c_str(), typeNumber(readTarget.getFileType()));
}

void DataChannelReadAgentPool::_tryReopenAgentFromPool(const Target& readTarget,
                                                       std::unique_ptr<DataChannelReadAgent>& readAgent)
{
    if (!readAgent) {
        ORVIK_THROW(orvik::exception::Exception, "Reopen using a null agent pointer");
    }
    if (readAgent->isOpened()) {
        readAgent->readFinish();
    }
    const auto policy =
        RetryPolicy::GetGrpcDefaultRetryPolicy(_authInfo.getAuthType(), orvik::exponential_retry_seconds, std::nullopt);
    Grpc::grpcServiceRetryDecorator(
        _authInfo, [&](int /*retry*/, grpc::ClientContext* /*unused*/) { readAgent->open(readTarget); }, policy,
        Grpc::Header());
}

} // namespace orvik
