#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_sandbox.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"

using helper_test::HelperRun;
using helper_test::inSandbox;
using helper_test::kDataDir;
using helper_test::runHelper;
using palisor::testing::DevLog;

namespace {

const std::string kSystemDb = std::string(kDataDir) + "/system-db.sqlite";
const std::string kLogDb = std::string(kDataDir) + "/log-db.sqlite";

const std::vector<std::string> kBlanked = {
    "backed_up",
    "connection",
    "proxy_info",
    "server_next_backup_time",
    "next_backup_time_offset",
    "last_boot_time",
    "last_panic_timestamp",
    "last_backup_time",
    "last_backup_status",
    "bandwidth",
    "abnormally_exit_times",
    "service_stop_code",
};
const std::vector<std::string> kDeleted = {"native_login", "mass_deploy", "auth_fork"};

// A connection to a database file, for setting up and reading back.
class Database {
public:
    explicit Database(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &_db), SQLITE_OK); }
    ~Database() { sqlite3_close(_db); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void run(const std::string& sql)
    {
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(_db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << sql << ": " << error;
        sqlite3_free(error);
    }
    // The first column of the first row; nothing without a row.
    std::optional<std::string> one(const std::string& sql)
    {
        sqlite3_stmt* statement = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(_db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql;
        std::optional<std::string> value;
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            value = text != nullptr ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
        return value;
    }
    std::optional<std::string> value(const std::string& key)
    {
        return one("SELECT value FROM system_table WHERE key = '" + key + "';");
    }

private:
    sqlite3* _db = nullptr;
};

// The service's own databases, with every connection key set, "bandwidth" left out and one unrelated key.
void makeDatabases()
{
    ASSERT_EQ(::mkdir("/opt/Zelmora/Palisor/data", 0700), 0);
    ASSERT_EQ(SystemDB::initialize(kSystemDb), 0);
    SystemDB::deinitialize();
    ASSERT_EQ(LogDB::initialize(kLogDb), 0);
    LogDB::deinitialize();
    Database system(kSystemDb);
    for (const std::string& key : kBlanked) {
        if (key != "bandwidth") {
            system.run("INSERT OR REPLACE INTO system_table VALUES('" + key + "', 'old-" + key + "');");
        }
    }
    for (const std::string& key : kDeleted) {
        system.run("INSERT OR REPLACE INTO system_table VALUES('" + key + "', '1');");
    }
    system.run("INSERT OR REPLACE INTO system_table VALUES('device_id', 'dev-7');");
    Database log(kLogDb);
    for (int i = 0; i < 3; ++i) {
        log.run("INSERT INTO log_table(type, event, time) VALUES(1, 'event', 100);");
    }
    log.run("INSERT OR REPLACE INTO config_table VALUES('version', '1');");
}

} // namespace

TEST(InstallHelperUninstall, ConnectionStateAndLogsAreWiped)
{
    inSandbox([&](const DevLog& log) {
        makeDatabases();
        const HelperRun run = runHelper(log, {"uninstall"});
        EXPECT_EQ(run.lines.size(), 2u) << run.text();
        EXPECT_TRUE(run.logged("db_path: " + kSystemDb)) << run.text();
        EXPECT_TRUE(run.logged("db_path: " + kLogDb)) << run.text();

        Database system(kSystemDb);
        for (const std::string& key : kBlanked) {
            EXPECT_EQ(system.value(key), "") << key << ", created when it was absent";
        }
        for (const std::string& key : kDeleted) {
            EXPECT_FALSE(system.value(key).has_value()) << key;
        }
        EXPECT_EQ(system.value("device_id"), "dev-7") << "other keys stay";

        Database logs(kLogDb);
        EXPECT_EQ(logs.one("SELECT count(*) FROM log_table;"), "0");
        EXPECT_EQ(logs.one("SELECT value FROM config_table WHERE key = 'version';"), "1");
        logs.run("INSERT INTO log_table(type, event, time) VALUES(1, 'after', 200);");
        EXPECT_EQ(logs.one("SELECT id FROM log_table;"), "4") << "ids continue after the last one given";
    });
}

TEST(InstallHelperUninstall, AFailedStatementRollsEverythingBack)
{
    inSandbox([&](const DevLog& log) {
        makeDatabases();
        Database(kSystemDb).run("CREATE TRIGGER hold BEFORE DELETE ON system_table WHEN old.key = 'mass_deploy' "
                                "BEGIN SELECT RAISE(ABORT, 'held by the test'); END;");
        const HelperRun run = runHelper(log, {"uninstall"});
        EXPECT_TRUE(run.logged("clear config mass_deploy: sqlite3_exec failed (19: held by the test)")) << run.text();

        Database system(kSystemDb);
        EXPECT_EQ(system.value("backed_up"), "old-backed_up");
        EXPECT_EQ(system.value("service_stop_code"), "old-service_stop_code");
        EXPECT_FALSE(system.value("bandwidth").has_value()) << "not created either";
        EXPECT_EQ(system.value("native_login"), "1");
        EXPECT_EQ(Database(kLogDb).one("SELECT count(*) FROM log_table;"), "0") << "the log is emptied all the same";
    });
}

TEST(InstallHelperUninstall, MissingDatabases)
{
    inSandbox([&](const DevLog& log) {
        const HelperRun noDirectory = runHelper(log, {"uninstall"});
        EXPECT_TRUE(noDirectory.logged("SystemDB: Failed to open system database")) << noDirectory.text();
        EXPECT_TRUE(noDirectory.logged("LogDB: Failed to open log database")) << noDirectory.text();

        ASSERT_EQ(::mkdir(kDataDir, 0700), 0);
        const HelperRun noFiles = runHelper(log, {"uninstall"});
        EXPECT_TRUE(noFiles.logged("clear config backed_up: sqlite3_exec failed (1: no such table: system_table)"))
            << noFiles.text();
        EXPECT_TRUE(noFiles.logged("removeLog: sqlite3_exec failed (1: no such table: log_table)")) << noFiles.text();
        EXPECT_FALSE(noFiles.logged("rollback transaction")) << "the rollback itself works";
    });
}
