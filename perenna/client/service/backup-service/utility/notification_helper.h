// The service's collector of user notifications: pushed records are numbered and kept in a pending list, which the
// notify thread flushes every ten seconds into a notification request written to the debug log. The service has no
// transport for the request; a flush counts as delivered only when the request carries no notification.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <set>

#include "orvik/threads/annotated_mutex.h"
#include "records/notification_record.h"

struct PendingNotifications {
    // The last sequence number given.
    int32_t counter = 0;
    // In push order; the newest kMaxPendingNotifications.
    std::list<NotificationRecord> notifications;
};

class NotificationHelper {
public:
    static constexpr size_t kMaxPendingNotifications = 100;

    static NotificationHelper& getInstance();

    NotificationHelper(const NotificationHelper&) = delete;
    NotificationHelper& operator=(const NotificationHelper&) = delete;

    // Installs the list, or a new empty one, and forgets the delivered types.
    void initialize(std::unique_ptr<PendingNotifications> pending = nullptr);
    // The record receives its sequence number.
    void pushNotification(NotificationRecord& record);
    // Only for the types that need no data: 6, 7, 10, 11 and 12.
    void pushTypeNotification(int type);
    bool hasNotificationType(int type);
    void flush();
    // The notify thread: flushes every ten seconds until the service stops, then once more.
    void run();
    void dump();

private:
    NotificationHelper() = default;

    void install(std::unique_ptr<PendingNotifications> pending) ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    std::set<int> _deliveredTypes ORVIK_GUARDED_BY(_mutex);
    std::unique_ptr<PendingNotifications> _pending ORVIK_GUARDED_BY(_mutex);
};
