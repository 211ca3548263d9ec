// One step of a schema migration of the system and log databases. The step opens a scratch connection on
// "temp.sqlite" in its work directory, attaches the two databases as `system_db` and `log_db`, and changes each
// database that is below its target version and at its expected version, writing the new version right after.
// Results: 0 success (also nothing to do), -2 version mismatch, -3 internal error.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "orvik/scoped_resource/scoped_database.h"

class DBUpdaterBase {
public:
    DBUpdaterBase(std::string workDir, std::string systemDbPath, std::string logDbPath);
    virtual ~DBUpdaterBase();
    DBUpdaterBase(const DBUpdaterBase&) = delete;
    DBUpdaterBase& operator=(const DBUpdaterBase&) = delete;

    virtual int run();
    // The schema names of the databases this step has to change, "system_db" before "log_db".
    virtual int checkVersions(std::vector<std::string>& names);
    // Changes one attached database through `execute` and the open connection: 0, or -3.
    virtual int update(const std::string& schema) = 0;
    virtual int expectedSystemVersion() const = 0;
    virtual int expectedLogVersion() const = 0;
    virtual int targetSystemVersion() const = 0;
    virtual int targetLogVersion() const = 0;

protected:
    int open();
    void close();
    // SQLite's printf-style formatting ("%q", "%Q"); the text may hold several statements. 0, or -1. Logged
    // statement texts have their quoted values masked: they may carry credentials.
    int execute(const char* format, ...);
    int getSystemVersion();
    int getLogVersion();
    int updateVersions(const std::string& schema);
    int setSystemVersion(int version);
    int setLogVersion(int version);

    sqlite3* db() const { return _db; }

private:
    int readVersion(const char* sql);

    std::unique_ptr<orvik::ScopedDb> _connection;
    sqlite3* _db = nullptr;
    std::string _workDir;
    std::string _systemDbPath;
    std::string _logDbPath;
};

// A text as an SQL string literal, its single quotes doubled, for scripts that take no printf-style expansion.
std::string sqlTextLiteral(const std::string& text);
// Statement text for a log line: every single-quoted literal's content replaced by asterisks.
std::string maskSqlLiterals(const std::string& sql);
