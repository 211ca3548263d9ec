/*
 * Collects notifications from other threads and handles them on one notify thread. Producers push
 * a complete record, or a type number that is filled in from a table of defaults; both ways end in
 * pushNotification, which numbers the record and bounds the list. The run loop calls flush
 * periodically, and flush builds one request from the whole list. One mutex guards the list and
 * the delivered types, and install expects it to be held already.
 */
#include "utility/notification_helper.h"

#include "orvik/utility"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "records/json_text.h"
#include "state/backup_data_manager.h"

namespace {

constexpr const char* kComponent = "notification";
// Counted in the one-second sleeps of run, hence ten seconds.
constexpr int kFlushTicks = 10;

// What a record needs beyond its type when it is pushed by number alone; type 11, for example,
// gets action 5 and notifies the user.
struct TypeDefaults {
    int type;
    int actionType;
    bool userNotify;
};

constexpr TypeDefaults kTypeDefaults[] = {
    {6, 3, false}, {7, 3, false}, {10, 0, false}, {11, 5, true}, {12, 6, true},
};

} // namespace

NotificationHelper& NotificationHelper::getInstance()
{
    static NotificationHelper instance;
    return instance;
}

void NotificationHelper::install(std::unique_ptr<PendingNotifications> pending)
{
    // A null argument becomes an empty list, so `_pending` is set after any install.
    _pending = pending ? std::move(pending) : std::make_unique<PendingNotifications>();
    _deliveredTypes.clear();
}

void NotificationHelper::initialize(std::unique_ptr<PendingNotifications> pending)
{
    orvik::threads::MutexLock lock(_mutex);
    install(std::move(pending));
}

void NotificationHelper::pushNotification(NotificationRecord& record)
{
    PERENNA_LOG_DEBUG(kComponent, "pushNotification %d", record.type);
    orvik::threads::MutexLock lock(_mutex);
    // A push may come before initialize; the list is then created here.
    if (!_pending) {
        install(nullptr);
    }
    // The number must be set before the copy below is stored. Counting up first makes 1 the first
    // number of a new list, and a list installed with counter 41 continues at 42.
    record.id = ++_pending->counter;
    _pending->notifications.push_back(record);
    // Nothing empties the list while notifications are pending, so it keeps only the newest.
    while (_pending->notifications.size() > kMaxPendingNotifications) {
        // Records are appended at the back, so the front is the oldest: the 101st pending record
        // pushes out the first. It is logged before the pop, which ends the reference.
        const NotificationRecord& oldest = _pending->notifications.front();
        PERENNA_LOG_DEBUG(kComponent, "drop notification %lld of type %d", (long long)oldest.id, oldest.type);
        _pending->notifications.pop_front();
    }
}

// Takes no lock itself, since pushNotification does. A type without defaults is logged and not
// queued.
void NotificationHelper::pushTypeNotification(int type)
{
    PERENNA_LOG_DEBUG(kComponent, "pushTypeNotification %d", type);
    for (const TypeDefaults& defaults : kTypeDefaults) {
        if (defaults.type == type) {
            NotificationRecord record;
            record.type = type;
            record.action_type = defaults.actionType;
            record.noti_vyreuser = defaults.userNotify;
            pushNotification(record);
            return;
        }
    }
    PERENNA_LOG_INFO(kComponent, "noti type %d not support auto generate, need other args", type);
}

bool NotificationHelper::hasNotificationType(int type)
{
    orvik::threads::MutexLock lock(_mutex);
    return _deliveredTypes.count(type) != 0;
}

void NotificationHelper::flush()
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_pending || _pending->notifications.empty()) {
        return;
    }
    Json::Value request(Json::objectValue);
    request["action"] = "notifications";
    request["site_path"] = Vyre::ApiService::instance().getServiceUrl();
    // A reference into the request, so the records appended below become part of it.
    Json::Value& notifications = request["notifications"] = Json::Value(Json::arrayValue);
    for (const NotificationRecord& record : _pending->notifications) {
        notifications.append(record.toJson());
    }
    PERENNA_LOG_DEBUG(kComponent, "%s", jsonToString(request, JsonLayout::Styled).c_str());
    if (!notifications.empty()) {
        return;
    }
    for (const NotificationRecord& record : _pending->notifications) {
        _deliveredTypes.insert(record.type);
    }
    _pending->notifications.clear();
}

// Flushes at once on start and then after every tenth sleep. Sleeping one second at a time lets
// the loop notice a stop request within about a second.
void NotificationHelper::run()
{
    PERENNA_LOG_INFO(kComponent, "notify thread start");
    int tick = 0;
    while (!BackupDataManager::getInstance().isStopRequested()) {
        if (tick % kFlushTicks == 0) {
            flush();
            tick = 0;
        }
        ++tick;
        orvik::msleep(1000);
    }
    // Picks up what was pushed since the last periodic flush.
    flush();
    PERENNA_LOG_INFO(kComponent, "notify thread stop");
}

void NotificationHelper::dump()
{
    orvik::threads::MutexLock lock(_mutex);
    if (!_pending) {
        return;
    }
    PERENNA_LOG_INFO(kComponent, "notis size: %d", static_cast<int>(_pending->notifications.size()));
    for (const NotificationRecord& record : _pending->notifications) {
        PERENNA_LOG_INFO(kComponent, "%s", jsonToString(record.toJson(), JsonLayout::Styled).c_str());
    }
}
