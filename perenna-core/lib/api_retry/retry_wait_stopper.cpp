#include "orvik/api_retry/retry_wait_stopper.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "orvik/exception/handle_exception.h"
#include "orvik/exception/throw.h"
#include "orvik/utility"

namespace orvik {

namespace {

// Stands for "every group" among the stopped groups.
constexpr uint64_t AllGroups = RetryWaiter::DefaultGroupId;

// The process-wide registry. Lock order: the registry mutex, then a condition's own mutex; no path
// takes the registry mutex while holding a condition's. Never destroyed, so a waiter or stopper that
// ends during process exit still finds it.
class RetryWaitConditionManager {
public:
    static std::shared_ptr<WaitCondition> add(uint64_t groupId)
    {
        auto condition = std::make_shared<WaitCondition>();
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.stoppedGroupIds.count(AllGroups) != 0 || r.stoppedGroupIds.count(groupId) != 0) {
            condition->stop();
        }
        r.waitConditions[groupId].insert(condition);
        return condition;
    }

    static void remove(uint64_t groupId, const std::shared_ptr<WaitCondition>& condition)
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const auto group = r.waitConditions.find(groupId);
        if (group == r.waitConditions.end()) {
            ORVIK_THROW(orvik::exception::Exception, "groupId not found: [%lu]", groupId);
        }
        if (group->second.erase(condition) == 0) {
            ORVIK_THROW(orvik::exception::Exception, "wait condition not found: [%lu]", groupId);
        }
        if (group->second.empty()) {
            r.waitConditions.erase(group);
        }
    }

    static void beginStopRetry(uint64_t key)
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        r.stoppedGroupIds.insert(key);
        for (auto& [groupId, conditions] : r.waitConditions) {
            if (key == AllGroups || key == groupId) {
                for (const auto& condition : conditions) {
                    condition->stop();
                }
            }
        }
    }

    static void endStopRetry(uint64_t key)
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // Erasing a single entry keeps the stop of the group's other stoppers.
        const auto entry = r.stoppedGroupIds.find(key);
        if (entry != r.stoppedGroupIds.end()) {
            r.stoppedGroupIds.erase(entry);
        }
    }

    static std::vector<std::optional<uint64_t>> getGroupIds()
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        std::vector<std::optional<uint64_t>> ids;
        for (const auto& entry : r.waitConditions) {
            ids.push_back(entry.first == RetryWaiter::DefaultGroupId ? std::nullopt
                                                                     : std::optional<uint64_t>(entry.first));
        }
        return ids;
    }

    static std::set<std::shared_ptr<WaitCondition>> getWaitCondition(uint64_t groupId)
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        const auto group = r.waitConditions.find(groupId);
        if (group == r.waitConditions.end()) {
            ORVIK_THROW(orvik::exception::Exception, "groupId not found: [%lu]", groupId);
        }
        return group->second;
    }

private:
    struct Registry {
        // Guards the waiters and the stopped groups.
        std::mutex mutex;
        std::map<uint64_t, std::set<std::shared_ptr<WaitCondition>>> waitConditions;
        // One entry per live stopper, by group; AllGroups for stoppers without a group.
        std::multiset<uint64_t> stoppedGroupIds;
    };

    static Registry& registry()
    {
        static Registry* const instance = new Registry;
        return *instance;
    }
};

} // namespace

void WaitCondition::stop()
{
    {
        std::lock_guard lock(_mutex);
        _isStopRetry = true;
    }
    _cv.notify_all();
}

bool WaitCondition::isStopped()
{
    std::lock_guard lock(_mutex);
    return _isStopRetry;
}

bool WaitCondition::waitFor(unsigned int milliseconds)
{
    std::unique_lock lock(_mutex);
    return _cv.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return _isStopRetry; });
}

RetryWaiter::RetryWaiter(const std::optional<uint64_t>& groupId) : _groupId(groupId.value_or(DefaultGroupId))
{
    if (groupId && *groupId == DefaultGroupId) {
        ORVIK_THROW(orvik::exception::Exception, "UINT64_MAX is reserved for default value");
    }
    _waitCondition = RetryWaitConditionManager::add(_groupId);
}

RetryWaiter::~RetryWaiter()
{
    try {
        RetryWaitConditionManager::remove(_groupId, _waitCondition);
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~RetryWaiter");
    }
}

bool RetryWaiter::waitFor(unsigned int milliseconds)
{
    if (orvik::isSleepHooked()) {
        if (!_waitCondition->isStopped()) {
            orvik::msleep(static_cast<int>(std::min<unsigned int>(milliseconds, std::numeric_limits<int>::max())));
        }
        return _waitCondition->isStopped();
    }
    return _waitCondition->waitFor(milliseconds);
}

RetryStopper::RetryStopper(const std::optional<uint64_t>& groupId) : _groupId(groupId)
{
    RetryWaitConditionManager::beginStopRetry(_groupId.value_or(AllGroups));
}

RetryStopper::~RetryStopper()
{
    try {
        RetryWaitConditionManager::endStopRetry(_groupId.value_or(AllGroups));
    } catch (...) {
        orvik::exception::handleException(orvik::exception::HandleType::Ignore, "~RetryStopper");
    }
}

std::vector<std::optional<uint64_t>> RetryStopper::getGroupIds()
{
    return RetryWaitConditionManager::getGroupIds();
}

std::set<std::shared_ptr<WaitCondition>> RetryStopper::getWaitCondition(uint64_t groupId)
{
    return RetryWaitConditionManager::getWaitCondition(groupId);
}

} // namespace orvik
