// The migration step base and the chain, over real SQLite files, with steps of the test's own.
#include "updater/db_updater_base.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "orvik/logger.h"
#include "palisor/testing/captured_log.h"
#include "palisor/testing/temp_dir.h"
#include "support/sqlite_shell.h"
#include "updater/db_updater_framework.h"

namespace {

using palisor::testing::CapturedLog;
using palisor::testing::sqliteShell;
using palisor::testing::TempDir;

// A step from `expected` to `expected` + 1 of either database, whose change is given by the test.
class TestStep : public DBUpdaterBase {
public:
    TestStep(const TempDir& dir, int expectedSystem, int expectedLog,
             std::function<int(TestStep&, const std::string&)> change, std::vector<std::string>* seen = nullptr,
             const std::string& workDir = "")
        : DBUpdaterBase(workDir.empty() ? dir.path() : workDir, dir / "system-db.sqlite", dir / "log-db.sqlite"),
          _expectedSystem(expectedSystem), _expectedLog(expectedLog), _change(std::move(change)), _seen(seen)
    {}

    int update(const std::string& schema) override
    {
        if (_seen != nullptr) {
            _seen->push_back(schema);
        }
        return _change(*this, schema);
    }
    int expectedSystemVersion() const override { return _expectedSystem; }
    int expectedLogVersion() const override { return _expectedLog; }
    int targetSystemVersion() const override { return _expectedSystem + 1; }
    int targetLogVersion() const override { return _expectedLog + 1; }

    using DBUpdaterBase::execute;

private:
    int _expectedSystem;
    int _expectedLog;
    std::function<int(TestStep&, const std::string&)> _change;
    std::vector<std::string>* _seen;
};

int noChange(TestStep&, const std::string&)
{
    return 0;
}

class DBUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(log.ready());
        sqliteShell(systemDb, "CREATE TABLE system_table (key VARCHAR PRIMARY KEY ON CONFLICT IGNORE, value VARCHAR "
                              "NOT NULL); INSERT INTO system_table VALUES ('release_version', '2');");
        sqliteShell(logDb, "CREATE TABLE config_table (key VARCHAR PRIMARY KEY ON CONFLICT REPLACE, value VARCHAR "
                           "DEFAULT ''); INSERT INTO config_table VALUES ('release_version', '1');");
    }

    std::string systemVersion()
    {
        return sqliteShell(systemDb, "SELECT value FROM system_table WHERE key = 'release_version';");
    }
    std::string logVersion()
    {
        return sqliteShell(logDb, "SELECT value FROM config_table WHERE key = 'release_version';");
    }

    TempDir dir;
    const std::string systemDb = dir / "system-db.sqlite";
    const std::string logDb = dir / "log-db.sqlite";
    CapturedLog<Logger> log{"updater"};
};

TEST_F(DBUpdaterTest, ChangesEachDatabaseAtItsExpectedVersionAndWritesItsTarget)
{
    std::vector<std::string> seen;
    DBUpdaterFramework chain;
    // Changes both, the system database through a quoted text.
    chain.addUpdater(new TestStep(
        dir, 2, 1,
        [](TestStep& step, const std::string& schema) {
            return schema == "system_db"
                       ? (step.execute("INSERT INTO system_db.system_table VALUES ('quoted', '%q');", "it's 100%") == 0
                              ? 0
                              : -3)
                       : 0;
        },
        &seen));
    // Both already at or above its targets.
    chain.addUpdater(new TestStep(dir, 1, 0, noChange, &seen));
    EXPECT_EQ(chain.run(), 0);

    EXPECT_EQ(seen, (std::vector<std::string>{"system_db", "log_db"}));
    EXPECT_EQ(systemVersion(), "3");
    EXPECT_EQ(logVersion(), "2");
    EXPECT_EQ(sqliteShell(systemDb, "SELECT value FROM system_table WHERE key = 'quoted';"), "it's 100%");
    EXPECT_TRUE(log.contains("Successfully upgrade system db from 2 to 3"));
    EXPECT_TRUE(log.contains("Successfully upgrade log db version from 1 to 2"));
    EXPECT_TRUE(log.contains("current system version 3  >= target system version 2, do nothing"));
    EXPECT_TRUE(log.contains("current log version 2  >= target log version 1, do nothing"));
    struct stat status {};
    ASSERT_EQ(::stat((dir / "temp.sqlite").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(DBUpdaterTest, MismatchOrUnreadableVersionStopsTheChainBeforeAnyChange)
{
    const struct {
        const char* name;
        const char* systemSql;
        const char* logSql;
        int expected;
        const char* message;
    } kCases[] = {
        {"system below its expected version", "UPDATE system_table SET value = '0';", "", -2,
         "current system version 0 does not match expect version 2"},
        {"log mismatch while the system needs work", "", "UPDATE config_table SET value = '0';", -2,
         "current log version 0 does not match expect version 1"},
        {"no system version row", "DELETE FROM system_table;", "", -3, "Failed to get current system version"},
        {"log file without config_table", "", "DROP TABLE config_table;", -3, "Failed to get current log version"},
    };
    for (const auto& test : kCases) {
        SCOPED_TRACE(test.name);
        ::unlink(systemDb.c_str());
        ::unlink(logDb.c_str());
        SetUp();
        if (*test.systemSql != '\0') {
            sqliteShell(systemDb, test.systemSql);
        }
        if (*test.logSql != '\0') {
            sqliteShell(logDb, test.logSql);
        }
        std::vector<std::string> seen;
        DBUpdaterFramework chain;
        chain.addUpdater(new TestStep(dir, 2, 1, noChange, &seen));
        chain.addUpdater(new TestStep(dir, 3, 2, noChange, &seen));
        EXPECT_EQ(chain.run(), test.expected);
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(log.contains(test.message));
        EXPECT_TRUE(log.contains("Failed to update agent, " + std::to_string(test.expected)));
    }
}

TEST_F(DBUpdaterTest, FailedChangeKeepsTheVersionAndRollsBackItsTransaction)
{
    std::vector<std::string> seen;
    DBUpdaterFramework chain;
    chain.addUpdater(new TestStep(dir, 2, 0, [](TestStep& step, const std::string&) {
        // Stops half-way inside its own transaction.
        step.execute("BEGIN TRANSACTION;INSERT INTO system_db.system_table VALUES ('half', 'way');"
                     "INSERT INTO system_db.missing_table VALUES (1);END TRANSACTION;");
        return -3;
    }));
    chain.addUpdater(new TestStep(dir, 3, 0, noChange, &seen));
    EXPECT_EQ(chain.run(), -3);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(systemVersion(), "2");
    EXPECT_EQ(sqliteShell(systemDb, "SELECT count(*) FROM system_table WHERE key = 'half';"), "0");
    EXPECT_EQ(sqliteShell(systemDb, "PRAGMA integrity_check;"), "ok");
}

TEST_F(DBUpdaterTest, ScratchDatabaseThatCannotBeCreatedIsAnInternalError)
{
    std::vector<std::string> seen;
    const std::string missing = dir / "missing";
    TestStep step(dir, 2, 1, noChange, &seen, missing);
    EXPECT_EQ(step.run(), -3);
    EXPECT_TRUE(seen.empty());
    EXPECT_TRUE(log.contains("Failed to open database: " + missing + "/temp.sqlite failed (error code"));
    EXPECT_TRUE(log.contains("Failed to open db"));
    EXPECT_EQ(systemVersion(), "2");
}

// Statement texts reach the debug log with their values masked: they carry tokens and passwords.
TEST_F(DBUpdaterTest, LoggedStatementsHideTheirValues)
{
    CapturedLog<Logger> defaultLog;
    Logger::SetCompLevel(Logger::DEFAULT_FLAG, "updater", Logger::L_DEBUG);
    TestStep step(dir, 2, 1, [](TestStep& self, const std::string& schema) {
        if (schema == "system_db") {
            self.execute("INSERT INTO system_db.system_table VALUES ('id', '%q');", "secret-token");
            self.execute("INSERT INTO system_db.missing VALUES ('%q');", "it's secret");
        }
        return 0;
    });
    EXPECT_EQ(step.run(), 0);
    EXPECT_TRUE(defaultLog.contains("execute: INSERT INTO system_db.system_table VALUES ('**', '************');"))
        << defaultLog.text();
    EXPECT_TRUE(log.contains("sqlite3_exec(INSERT INTO system_db.missing VALUES ('**''********');)"));
    EXPECT_FALSE(defaultLog.contains("secret"));
    EXPECT_FALSE(log.contains("secret"));
    EXPECT_EQ(maskSqlLiterals("SELECT 'a''b', 1, ''"), "SELECT '*''*', 1, ''");
}

} // namespace
