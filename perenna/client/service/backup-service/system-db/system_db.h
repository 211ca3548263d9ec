// The service's system database: one SQLite connection for the whole process, under one mutex. Here its key/value
// table `system_table`.
#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>

class SystemDB {
public:
    // Opens (creating it 0600: it holds credentials) and prepares the file; 0 also when already open.
    static int initialize(const std::string& path);
    static void deinitialize();

    // 0, or -1 on a database error (or a closed database).
    static int setValue(const std::string& key, const std::string& value);
    // 0 with the value, or with the empty text when the key is absent; -1 on a database error (value untouched).
    static int getValue(const std::string& key, std::string& value);

private:
    static std::mutex _mutex;
    static sqlite3* _db;
    static std::string _path;
};
