/*
 * Stores backup and restore events as rows of an id and a context text, which the event itself
 * writes and parses. The id is the key that replacing and deleting go by. Reading holds the lock
 * for the whole list, while the writes leave locking to `writeStatement`.
 */
#include "records/backup_restore_event.h"
#include "system-db/system_db.h"

int SystemDB::getBackupRestoreEventList(std::vector<BackupRestoreEvent>& events)
{
    const StatementLock lock;
    // Cleared before the closed check, so a caller never sees old entries after a failure. A read
    // that fails midway leaves the events already parsed in the list.
    events.clear();
    if (_db == nullptr) {
        return -1;
    }
    return queryRows("getBackupRestoreEventList",
                     SqliteText(sqlite3_mprintf("%s", "SELECT id, context FROM backup_restore_event_table")),
                     [&events](sqlite3_stmt* row) {
                         BackupRestoreEvent event;
                         event.id = static_cast<uint64_t>(sqlite3_column_int64(row, 0));
                         event.fromString(readColumnText(row, 1));
                         events.push_back(std::move(event));
                         return true;
                     });
}

int SystemDB::addBackupRestoreEvent(const BackupRestoreEvent& event)
{
    // Built before `writeStatement` takes the lock, so other threads do not wait for the
    // serialization.
    const std::string context = event.toString();
    return writeStatement("addBackupRestoreEvent", [&] {
        return SqliteText(
            sqlite3_mprintf("INSERT OR REPLACE INTO backup_restore_event_table (id, context) VALUES (%llu, '%q');",
                            (unsigned long long)event.id, context.c_str()));
    });
}

int SystemDB::removeBackupRestoreEvent(const BackupRestoreEvent& event)
{
    return writeStatement("removeBackupRestoreEvent", [&] {
        return SqliteText(
            sqlite3_mprintf("DELETE FROM backup_restore_event_table WHERE id = %llu;", (unsigned long long)event.id));
    });
}

int SystemDB::removeAllBackupRestoreEvent()
{
    return writeStatement("removeAllBackupRestoreEvent",
                          [] { return SqliteText(sqlite3_mprintf("%s", "DELETE FROM backup_restore_event_table; ")); });
}
