#include "queues/async_event_list.h"

#include <algorithm>

#include "orvik/threads/wall_clock.h"
#include "perenna-client/base/component_log.h"
#include "state/thread_signals.h"

namespace {

constexpr const char* kComponent = "event_list";

uint32_t nowSeconds()
{
    return static_cast<uint32_t>(orvik::threads::wallClockSeconds());
}

// The synchronisation events: one runs at a time, and a new server event re-runs a queued one.
bool isSyncType(const std::string& type)
{
    return type == "update_task" || type == "update_running_task";
}

// A pull asks the server for every event it holds: one waiting serves every other.
bool isPullType(const std::string& type)
{
    return type == "pull_event";
}

} // namespace

std::string AsyncEvent::toString() const
{
    return "id: " + std::to_string(id) + ", type: " + type + ", create_time: " + std::to_string(create_time) +
           ", server_event_id: " + std::to_string(server_event_id) + ", plan_uuid: " + plan_uuid +
           ", version_uuid: " + version_uuid + ", next_retry_time: " + std::to_string(next_retry_time) +
           ", unique: " + (unique ? "1" : "0") + ", backoff_times: " + std::to_string(backoff_times) +
           ", redo_reason: " + std::to_string(redo_reason);
}

AsyncEventList& AsyncEventList::getInstance()
{
    static AsyncEventList instance;
    return instance;
}

void AsyncEventList::queueEvent(AsyncEvent& event)
{
    event.id = _nextEventId++;
    event.create_time = nowSeconds();
    _idle.push_back(event);
    if (event.server_event_id != 0) {
        _acceptedServerEventIds.insert(event.server_event_id);
    }
}

void AsyncEventList::markDone(uint64_t serverEventId)
{
    _doneServerEventIds.insert(serverEventId);
    ThreadSignals::instance().notifyDoneEventReport();
}

void AsyncEventList::addEvent(AsyncEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    if (event.server_event_id != 0 && _acceptedServerEventIds.count(event.server_event_id) != 0) {
        return;
    }
    const auto sameUnique = [&](const AsyncEvent& e) { return e.unique && e.type == event.type; };
    const auto idle = std::find_if(_idle.begin(), _idle.end(), sameUnique);
    const bool running = std::any_of(_running.begin(), _running.end(), sameUnique);
    if (idle == _idle.end() && !running) {
        queueEvent(event);
        return;
    }
    PERENNA_LOG_INFO(kComponent, "Event (%s) has already existed in list:[%s%s]", event.type.c_str(),
                     idle != _idle.end() ? "idle," : "", running ? "running" : "");
    if (event.server_event_id == 0) {
        return;
    }
    if (isSyncType(event.type)) {
        if (idle != _idle.end()) {
            PERENNA_LOG_INFO(kComponent, "Retry existing event (%s) now for server event %llu, backoff times: %d",
                             event.type.c_str(), (unsigned long long)event.server_event_id, idle->backoff_times);
            idle->next_retry_time = 0;
            idle->backoff_times = 0;
        } else {
            PERENNA_LOG_INFO(kComponent, "Queue server event (%s) %llu to run after the running one",
                             event.type.c_str(), (unsigned long long)event.server_event_id);
            event.unique = true;
            queueEvent(event);
            return;
        }
    }
    _acceptedServerEventIds.insert(event.server_event_id);
    markDone(event.server_event_id);
}

bool AsyncEventList::isEventTypeIdle(const std::string& type)
{
    return std::any_of(_idle.begin(), _idle.end(), [&](const AsyncEvent& e) { return e.type == type; });
}

bool AsyncEventList::isEventTypeRunning(const std::string& type)
{
    const bool running =
        std::any_of(_running.begin(), _running.end(), [&](const AsyncEvent& e) { return e.type == type; });
    if (running) {
        PERENNA_LOG_DEBUG(kComponent, "Event type (%s) is running", type.c_str());
    }
    return running;
}

bool AsyncEventList::popEvent(AsyncEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    const uint32_t now = nowSeconds();
    for (auto it = _idle.begin(); it != _idle.end(); ++it) {
        if ((isSyncType(it->type) && isEventTypeRunning(it->type)) || it->redo_reason == 1 ||
            (it->next_retry_time != 0 && now < it->next_retry_time)) {
            continue;
        }
        event = *it;
        event.next_retry_time = 0;
        _running.push_back(event);
        _idle.erase(it);
        return true;
    }
    return false;
}

bool AsyncEventList::hasReadyEvent()
{
    orvik::threads::MutexLock lock(_mutex);
    const uint32_t now = nowSeconds();
    return std::any_of(_idle.begin(), _idle.end(),
                       [&](const AsyncEvent& e) { return e.next_retry_time == 0 || e.next_retry_time < now; });
}

void AsyncEventList::retryEventLater(AsyncEvent event, int32_t delaySeconds)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto running =
        std::find_if(_running.begin(), _running.end(), [&](const AsyncEvent& e) { return e.id == event.id; });
    if (running == _running.end()) {
        return;
    }
    _running.erase(running);
    if (isPullType(event.type) && isEventTypeIdle(event.type)) {
        return;
    }
    event.next_retry_time = nowSeconds() + static_cast<uint32_t>(delaySeconds);
    _idle.push_back(event);
}

void AsyncEventList::holdEvent(AsyncEvent event)
{
    event.redo_reason = 1;
    retryEventLater(event, 0);
}

void AsyncEventList::releaseEvents(const EventPredicate& predicate)
{
    orvik::threads::MutexLock lock(_mutex);
    releaseMatching(predicate);
}

bool AsyncEventList::releaseMatching(const EventPredicate& predicate)
{
    bool released = false;
    for (AsyncEvent& event : _idle) {
        if (!predicate || predicate(event)) {
            event.next_retry_time = 0;
            event.redo_reason = 0;
            released = true;
        }
    }
    return released;
}

bool AsyncEventList::makeDue(const std::string& type)
{
    orvik::threads::MutexLock lock(_mutex);
    const bool waiting = releaseMatching([&type](const AsyncEvent& event) { return event.type == type; });
    return waiting || isEventTypeRunning(type);
}

void AsyncEventList::removeEvent(uint64_t id)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto withId = [&](const AsyncEvent& e) { return e.id == id; };
    uint64_t serverEventId = 0;
    if (const auto idle = std::find_if(_idle.begin(), _idle.end(), withId); idle != _idle.end()) {
        serverEventId = idle->server_event_id;
        _idle.erase(idle);
    } else if (const auto running = std::find_if(_running.begin(), _running.end(), withId); running != _running.end()) {
        serverEventId = running->server_event_id;
        _running.erase(running);
    } else {
        return;
    }
    if (serverEventId != 0) {
        markDone(serverEventId);
    }
}

void AsyncEventList::getQueuedServerEventIds(std::set<uint64_t>& ids)
{
    orvik::threads::MutexLock lock(_mutex);
    ids = _acceptedServerEventIds;
}

void AsyncEventList::getDoneServerEventIds(std::set<uint64_t>& ids)
{
    orvik::threads::MutexLock lock(_mutex);
    ids = _doneServerEventIds;
}

void AsyncEventList::removeServerEventIds(const std::set<uint64_t>& ids)
{
    orvik::threads::MutexLock lock(_mutex);
    for (const uint64_t id : ids) {
        _acceptedServerEventIds.erase(id);
        _doneServerEventIds.erase(id);
    }
}

bool AsyncEventList::isEventTypeQueued(const std::string& type)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto ofType = [&](const AsyncEvent& e) { return e.type == type; };
    if (std::any_of(_idle.begin(), _idle.end(), ofType) || std::any_of(_running.begin(), _running.end(), ofType)) {
        PERENNA_LOG_DEBUG(kComponent, "Event type (%s) is existed", type.c_str());
        return true;
    }
    return false;
}

bool AsyncEventList::addEventUnlessWaiting(AsyncEvent& event)
{
    orvik::threads::MutexLock lock(_mutex);
    if (isEventTypeIdle(event.type)) {
        return false;
    }
    queueEvent(event);
    return true;
}

bool AsyncEventList::hasNoEventWithId(uint64_t id)
{
    orvik::threads::MutexLock lock(_mutex);
    const auto withId = [&](const AsyncEvent& e) { return e.id == id; };
    return std::none_of(_idle.begin(), _idle.end(), withId) && std::none_of(_running.begin(), _running.end(), withId);
}

void AsyncEventList::dump()
{
    orvik::threads::MutexLock lock(_mutex);
    PERENNA_LOG_INFO(kComponent, "Dump AsyncEventList");
    for (const AsyncEvent& event : _idle) {
        PERENNA_LOG_INFO(kComponent, "idle: %s", event.toString().c_str());
    }
    for (const AsyncEvent& event : _running) {
        PERENNA_LOG_INFO(kComponent, "running: %s", event.toString().c_str());
    }
    PERENNA_LOG_INFO(kComponent, "Dump AsyncEventList done");
}

void AsyncEventList::clear()
{
    orvik::threads::MutexLock lock(_mutex);
    _idle.clear();
    _running.clear();
    _acceptedServerEventIds.clear();
    _doneServerEventIds.clear();
}
