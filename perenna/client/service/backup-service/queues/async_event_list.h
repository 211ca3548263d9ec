// The in-memory queue of asynchronous events: server events and the service's own, each naming its handler type.
// Workers take ready events, then remove them, send them back to wait or hold them until released. The list also
// keeps the server event ids already accepted and those to report as done. Nothing of it is stored.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <list>
#include <set>
#include <string>

#include "orvik/threads/annotated_mutex.h"

class AsyncEvent {
public:
    AsyncEvent() = default;

    std::string toString() const;

    uint64_t id = 0;
    // 0 for a local event.
    uint64_t server_event_id = 0;
    std::string plan_uuid;
    std::string version_uuid;
    // 0: at once.
    uint32_t next_retry_time = 0;
    uint32_t create_time = 0;
    std::string type;
    // A later event of the same type is folded into this one.
    bool unique = false;
    Json::Value content;
    int32_t backoff_times = 0;
    // 1: held until released.
    int32_t redo_reason = 0;
};

class AsyncEventList {
public:
    using EventPredicate = std::function<bool(const AsyncEvent&)>;

    static AsyncEventList& getInstance();

    AsyncEventList() = default;
    AsyncEventList(const AsyncEventList&) = delete;
    AsyncEventList& operator=(const AsyncEventList&) = delete;

    // A queued event receives its id and create time.
    void addEvent(AsyncEvent& event);
    bool popEvent(AsyncEvent& event);
    bool hasReadyEvent();
    // The caller's copy goes back to the idle list; nothing when the event is not running. A pull that another pull
    // waits for is done instead.
    void retryEventLater(AsyncEvent event, int32_t delaySeconds);
    void holdEvent(AsyncEvent event);
    // Every idle event without a predicate. The predicate runs under the list's mutex.
    void releaseEvents(const EventPredicate& predicate = {});
    // The idle events of `type` become due now, their back-off kept; whether one of that type waits or runs.
    bool makeDue(const std::string& type);
    void removeEvent(uint64_t id);

    void getQueuedServerEventIds(std::set<uint64_t>& ids);
    void getDoneServerEventIds(std::set<uint64_t>& ids);
    void removeServerEventIds(const std::set<uint64_t>& ids);

    bool isEventTypeQueued(const std::string& type);
    // Queues the event unless one of its type waits in the list (queued, waiting out a retry or held; one that a worker
    // runs does not wait); whether it was queued. Checked under the lock of the add, so that a running one sent back
    // meanwhile cannot leave two waiting.
    bool addEventUnlessWaiting(AsyncEvent& event);
    bool hasNoEventWithId(uint64_t id);
    void dump();
    // Forgets everything but the next id.
    void clear();

private:
    bool isEventTypeIdle(const std::string& type) ORVIK_REQUIRES(_mutex);
    bool isEventTypeRunning(const std::string& type) ORVIK_REQUIRES(_mutex);
    // The idle events `predicate` takes (every one without it) become due now; whether there was one.
    bool releaseMatching(const EventPredicate& predicate) ORVIK_REQUIRES(_mutex);
    void queueEvent(AsyncEvent& event) ORVIK_REQUIRES(_mutex);
    void markDone(uint64_t serverEventId) ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    uint64_t _nextEventId ORVIK_GUARDED_BY(_mutex) = 1;
    std::list<AsyncEvent> _idle ORVIK_GUARDED_BY(_mutex);
    std::list<AsyncEvent> _running ORVIK_GUARDED_BY(_mutex);
    std::set<uint64_t> _acceptedServerEventIds ORVIK_GUARDED_BY(_mutex);
    std::set<uint64_t> _doneServerEventIds ORVIK_GUARDED_BY(_mutex);
};
