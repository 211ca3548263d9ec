// The log database: the newest 100 client logs of the activity feed, one SQLite connection for the whole process
// under one mutex.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/threads/annotated_mutex.h"

#include "records/client_log.h"

class LogDB {
public:
    // Opens (creating it 0600) and prepares the file; 0 also when already open.
    static int initialize(const std::string& path);
    static void deinitialize();

    // Every operation below: 0, or -1 on a database error or a closed database.
    // Keeps the newest 100 rows; the record's id is ignored.
    static int insertLog(const ClientLog& log);
    // Appends at most 100 records with ids above `lastId`, newest first.
    static int getLogs(std::list<ClientLog>& logs, uint64_t lastId);
    // Ids keep growing after a clear.
    static int clearLogs();

    static std::string readColumnText(sqlite3_stmt* statement, int column);

    // A consistent copy into `target` (0600) through the open connection, so that this process's own writers wait
    // for it instead of keeping it locked out. False, logged, when closed or when the copy fails.
    static bool copyTo(const std::string& target);

    // The version-1 tables and version row, on a connection of the caller's: opening uses it, and so does the
    // update at start for a log database that is missing.
    static int createSchema(sqlite3* db);

private:
    static orvik::threads::Mutex _mutex;
    static std::unique_ptr<orvik::ScopedDb> _connection ORVIK_GUARDED_BY(_mutex);
    // The connection of `_connection`, null while closed.
    static sqlite3* _db ORVIK_GUARDED_BY(_mutex);
    static std::string _path ORVIK_GUARDED_BY(_mutex);
};
