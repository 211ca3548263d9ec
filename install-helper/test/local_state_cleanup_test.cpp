#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "helper_sandbox.h"
#include "local_state_cleanup.h"
#include "orvik/os/fs_util.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "palisor/testing/io_faults.h"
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

namespace {

// One of the uninstall's wipes under power cuts. `live` puts back all that it removes and `left` counts how much of
// that remains: `whole` before the wipe, none after it. `rounds` is a key-value table the wipe leaves alone.
struct Wipe {
    const char* name;
    void (*run)();
    const std::string& database;
    const char* rounds;
    std::string live;
    std::string left;
    int whole;
    // The log database commits at the normal level: a cut may take a wipe that returned back.
    bool mayLoseAReturnedWipe;
};

// `sql` run on a connection of the durable open, whose syncs a power cut sees; throws what a statement failed with.
void runOn(const orvik::ScopedDb& db, const std::string& sql)
{
    char* error = nullptr;
    const int result = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error);
    const std::string text = error != nullptr ? error : "";
    sqlite3_free(error);
    if (result != SQLITE_OK) {
        throw std::runtime_error(sql + ": " + text);
    }
}

std::string quotedList(const std::vector<std::string>& keys)
{
    std::string list;
    for (const std::string& key : keys) {
        list += (list.empty() ? "'" : ", '") + key + "'";
    }
    return list;
}

std::string liveConnection()
{
    std::string sql;
    for (const std::vector<std::string>* keys : {&kBlanked, &kDeleted}) {
        for (const std::string& key : *keys) {
            sql += "INSERT OR REPLACE INTO system_table VALUES('" + key + "', 'live');";
        }
    }
    return sql;
}

// The content is the round of the newest wipe: each write records a new round with the live state in one durable
// commit, then wipes. A state still live reads as the round before; a state partly wiped reads as torn.
palisor::testing::DurableWriter wipeWriter(const Wipe& wipe, const DevLog& log)
{
    const std::string table = wipe.rounds;
    const auto open = [&wipe] { return orvik::openDurableDb(orvik::Path(wipe.database), orvik::Durability::Extra); };
    return {wipe.name,
            [&wipe, &log, table, open](const std::string& round) {
                {
                    const auto db = open();
                    orvik::ScopedTransaction transaction(*db, orvik::TransactionMode::Immediate);
                    runOn(*db, "INSERT OR REPLACE INTO " + table +
                                   " VALUES('previous round', coalesce((SELECT value FROM " + table +
                                   " WHERE key = 'round'), ''));");
                    orvik::ScopedStmt record(*db, "INSERT OR REPLACE INTO " + table + " VALUES('round', ?1);");
                    record.bindText(1, round);
                    if (record.step() != SQLITE_DONE) {
                        throw std::runtime_error(db->errmsg());
                    }
                    runOn(*db, wipe.live);
                    transaction.commit();
                }
                // Also what a cut writer logged before.
                log.drain();
                wipe.run();
                const std::vector<DevLog::Line> lines = log.drain();
                if (lines.size() != 1 || lines[0].text.find("db_path: " + wipe.database) != 0) {
                    throw std::runtime_error("the wipe logged a failure");
                }
            },
            [&wipe, table, open] {
                const auto db = open();
                orvik::ScopedStmt count(*db, wipe.left);
                if (count.step() != SQLITE_ROW) {
                    throw std::runtime_error(db->errmsg());
                }
                const int left = count.getInt(0);
                if (left != 0 && left != wipe.whole) {
                    return "torn: " + std::to_string(left) + " of " + std::to_string(wipe.whole) + " left";
                }
                orvik::ScopedStmt round(*db, "SELECT value FROM " + table + " WHERE key = '" +
                                                 (left == 0 ? "round" : "previous round") + "';");
                if (round.step() != SQLITE_ROW) {
                    throw std::runtime_error("no round recorded");
                }
                return round.getText(0);
            },
            [] {
                return palisor::testing::namesIn(kDataDir, {"system-db.sqlite", "log-db.sqlite"});
            },
            false,
            {},
            wipe.mayLoseAReturnedWipe};
}

} // namespace

// A power cut at each step of a wipe leaves the old state or the wiped one, whole; a connection wipe that returned
// outlasts the cut.
TEST(InstallHelperUninstall, WipesAreWholeAfterAPowerCut)
{
    inSandbox([&](const DevLog& log) {
        makeDatabases();
        const Wipe wipes[] = {
            {"connection wipe", ClearConnection, kSystemDb, "system_table", liveConnection(),
             "SELECT count(*) FROM system_table WHERE (key IN (" + quotedList(kBlanked) +
                 ") AND value <> '') OR key IN (" + quotedList(kDeleted) + ");",
             static_cast<int>(kBlanked.size() + kDeleted.size()), false},
            {"log wipe", ClearLog, kLogDb, "config_table",
             "INSERT INTO log_table(type, event, time) VALUES(1, 'event', 100);"
             "INSERT INTO log_table(type, event, time) VALUES(2, 'event', 200);",
             "SELECT count(*) FROM log_table;", 2, true},
        };
        for (const Wipe& wipe : wipes) {
            palisor::testing::expectWholeAfterPowerCuts<orvik::os::setIoFaultHook>(wipeWriter(wipe, log), kDataDir);
        }
    });
}
