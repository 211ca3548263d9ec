// The log database over real SQLite files, inspected independently with the sqlite3 shell, and the client log
// queue.
#include "system-db/log_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "palisor/testing/temp_dir.h"
#include "queues/client_log_queue.h"
#include "support/sqlite_shell.h"

namespace {

using palisor::testing::TempDir;

// Goes through a separate SQLite client, so a test sees what has been committed to the file, not
// what LogDB's own connection believes.
std::string shell(const std::string& dbPath, const std::string& sql)
{
    return palisor::testing::sqliteShell(dbPath, sql);
}

// The id stays at its default here: the ids that the tests compare are the ones the table assigns
// on insert.
ClientLog makeLog(int64_t time, const Json::Value& body, int32_t type = 7016)
{
    ClientLog log;
    log.time = time;
    log.type = type;
    log.body = body;
    return log;
}

// LogDB is reached through static calls and holds one open database, so each test opens its own
// file and closes it again; left open, it would carry over into the next test.
class LogDBTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(LogDB::initialize(path), 0); }
    void TearDown() override { LogDB::deinitialize(); }

    // Ids in the order getLogs gives them, newest first. The bound is exclusive, and 0 asks for
    // every row held.
    std::vector<int64_t> ids(uint64_t lastId)
    {
        std::list<ClientLog> logs;
        EXPECT_EQ(LogDB::getLogs(logs, lastId), 0);
        std::vector<int64_t> result;
        for (const ClientLog& log : logs) {
            result.push_back(log.id);
        }
        return result;
    }

    // Must stay declared before path, which is built from it: members are initialised in
    // declaration order.
    TempDir dir;
    const std::string path = dir / "log-db.sqlite";
};

TEST(LogDBFile, NewFileHasTheVersionOneLayoutAndMode0600)
{
    TempDir dir;
    const std::string path = dir / "log-db.sqlite";
    ASSERT_EQ(LogDB::initialize(path), 0);
    EXPECT_EQ(LogDB::initialize(path), 0); // already open: no-op
    LogDB::deinitialize();

    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask drops the file-type bits but keeps setuid, setgid and sticky, so those have to be
    // unset as well.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(shell(path, "SELECT key || '=' || value FROM config_table;"), "release_version=1");
    // One entry per column: name, type, default, primary-key position. The ifnull is needed
    // because joining with NULL gives NULL, and group_concat would then leave the column out.
    EXPECT_EQ(shell(path, "SELECT group_concat(name||' '||type||' '||ifnull(dflt_value,'-')||' '||pk, ', ') "
                          "FROM pragma_table_info('log_table');"),
              "id INTEGER - 1, type INTEGER 0 0, event TEXT '' 0, time INTEGER 0 0");
    EXPECT_EQ(shell(path, "SELECT group_concat(name||' '||type||' '||ifnull(dflt_value,'-')||' '||pk, ', ') "
                          "FROM pragma_table_info('config_table');"),
              "key VARCHAR - 1, value VARCHAR '' 0");
    EXPECT_NE(shell(path, "SELECT sql FROM sqlite_master WHERE name = 'log_table';").find("AUTOINCREMENT"),
              std::string::npos);
}

TEST(LogDBFile, ClosedDatabaseFailsEveryOperation)
{
    TempDir dir;
    // SQLite creates a missing file but not a missing directory, so this open fails and the calls
    // below run with no database.
    EXPECT_EQ(LogDB::initialize(dir / "missing/log-db.sqlite"), -1);
    std::list<ClientLog> logs;
    EXPECT_EQ(LogDB::insertLog(makeLog(1, Json::Value())), -1);
    EXPECT_EQ(LogDB::getLogs(logs, 0), -1);
    EXPECT_EQ(LogDB::clearLogs(), -1);
    EXPECT_TRUE(logs.empty());
    LogDB::deinitialize();
}

TEST_F(LogDBTest, KeepsTheNewestHundredRows)
{
    // One row more than the limit: the 101st insert pushes out id 1, which leaves ids 2 to 101.
    for (int i = 1; i <= 101; ++i) {
        Json::Value body;
        body["n"] = i;
        ASSERT_EQ(LogDB::insertLog(makeLog(1700000000 + i, body)), 0);
    }
    EXPECT_EQ(shell(path, "SELECT min(id) || '-' || max(id) || ':' || count(*) FROM log_table;"), "2-101:100");

    const std::vector<int64_t> newestFirst = ids(0);
    ASSERT_EQ(newestFirst.size(), 100u);
    EXPECT_EQ(newestFirst.front(), 101);
    EXPECT_EQ(newestFirst.back(), 2);
    // The newest id is 101, so nothing lies beyond it, while a bound of 99 leaves exactly 101 and
    // 100.
    EXPECT_TRUE(ids(101).empty());
    EXPECT_EQ(ids(99), (std::vector<int64_t>{101, 100}));

    std::list<ClientLog> logs;
    ASSERT_EQ(LogDB::getLogs(logs, 100), 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front().time, 1700000101);
    EXPECT_EQ(logs.front().type, 7016);
    EXPECT_EQ(logs.front().body["n"].asInt(), 101);

    // The counter is not reset by a clear.
    ASSERT_EQ(LogDB::clearLogs(), 0);
    EXPECT_EQ(shell(path, "SELECT count(*) FROM log_table;"), "0");
    ASSERT_EQ(LogDB::insertLog(makeLog(1, Json::Value())), 0);
    // A reader that remembers 101 as its last id still gets this row. Had numbering restarted at
    // 1, new rows would stay hidden from it until the ids passed 101.
    EXPECT_EQ(ids(0), std::vector<int64_t>{102});
}

TEST_F(LogDBTest, BodiesKeepQuotesAndAreStoredStyled)
{
    Json::Value body;
    // The single quotes would end an SQL literal if they were not escaped, and the %s would be
    // consumed if the text were ever used as a format string.
    body["name"] = "it's a 'plan' %s";
    ASSERT_EQ(LogDB::insertLog(makeLog(5, body)), 0);
    EXPECT_EQ(shell(path, "SELECT event FROM log_table;"), "{\n\t\"name\" : \"it's a 'plan' %s\"\n}\n");
    std::list<ClientLog> logs;
    ASSERT_EQ(LogDB::getLogs(logs, 0), 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front().body, body);
}

// Rows are read newest first: row 3 is already in the list when row 2 fails to parse, and row 1 is
// not reached. A caller can therefore receive -1 together with a partly filled list.
TEST_F(LogDBTest, RowThatIsNotJsonStopsTheReadAfterTheNewerRows)
{
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(LogDB::insertLog(makeLog(i, Json::Value(Json::objectValue))), 0);
    }
    shell(path, "UPDATE log_table SET event = 'not json {' WHERE id = 2;");
    std::list<ClientLog> logs;
    EXPECT_EQ(LogDB::getLogs(logs, 0), -1);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs.front().id, 3);
}

TEST_F(LogDBTest, FailedInsertDoesNotSwallowTheNextOne)
{
    // A statement inside the insert script fails after its transaction began.
    shell(path, "CREATE TRIGGER refuse BEFORE INSERT ON log_table WHEN NEW.type = 666 "
                "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // RAISE(ABORT) undoes the failing statement but leaves the surrounding transaction open, so
    // the insert has to roll back itself. Otherwise the next insert could not begin its own
    // transaction, or its row would stay uncommitted. The trigger refuses type 666 alone, so type
    // 1000 below gets through.
    EXPECT_EQ(LogDB::insertLog(makeLog(1, Json::Value(), 666)), -1);
    ASSERT_EQ(LogDB::insertLog(makeLog(2, Json::Value(), 1000)), 0);
    // Another connection sees it: it was committed.
    EXPECT_EQ(shell(path, "SELECT type || ':' || time FROM log_table;"), "1000:2");
}

// A null id leaves the key out altogether, which is a different case from an id of 0. The tag
// identifies the log once it has been drained.
ClientLog runningTaskLog(const Json::Value& runningTaskId, const std::string& tag)
{
    Json::Value body;
    if (!runningTaskId.isNull()) {
        body["running_task_id"] = runningTaskId;
    }
    body["tag"] = tag;
    return makeLog(0, body);
}

std::vector<std::string> tags(const std::list<ClientLog>& logs)
{
    std::vector<std::string> result;
    for (const ClientLog& log : logs) {
        result.push_back(log.body["tag"].asString());
    }
    return result;
}

TEST(ClientLogQueueTest, TakesOnlyLogsOfARunningTaskAndReportsPendingForOneMoreDrain)
{
    ClientLogQueue& queue = ClientLogQueue::instance();
    std::list<ClientLog> drained;
    // The queue is one instance for the whole process, so earlier logs are drained first. It takes
    // a second round because the pending flag drops only at a drain that finds nothing.
    queue.takeRunningTaskLogs(drained);
    queue.takeActivityLogs(drained);
    drained.clear();
    queue.takeRunningTaskLogs(drained);
    queue.takeActivityLogs(drained);
    ASSERT_TRUE(drained.empty());
    EXPECT_FALSE(queue.hasPending());

    queue.pushActivityLog(runningTaskLog(Json::Value(), "activity"));
    EXPECT_TRUE(queue.hasPending());
    std::list<ClientLog> activity;
    queue.takeActivityLogs(activity);
    EXPECT_EQ(tags(activity), std::vector<std::string>{"activity"});
    EXPECT_TRUE(queue.hasPending()); // the drain is still under way
    std::list<ClientLog> none;
    queue.takeActivityLogs(none);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(queue.hasPending());

    // Of the four ids, 0, absent, 5 and the text "7", only the 5 counts as a running task: a
    // numeric string is not converted.
    queue.pushRunningTaskLog(runningTaskLog(0, "zero"));
    queue.pushRunningTaskLog(runningTaskLog(Json::Value(), "missing"));
    queue.pushRunningTaskLog(runningTaskLog(5, "five"));
    queue.pushRunningTaskLog(runningTaskLog("7", "text"));
    std::list<ClientLog> taken;
    queue.takeRunningTaskLogs(taken);
    EXPECT_EQ(tags(taken), std::vector<std::string>{"five"});
    // The others can never be sent: the drain lets them go rather than hold them for the daemon's lifetime.
    EXPECT_EQ(queue.heldRunningTaskLogs(), 0u);
    none.clear();
    // This drain comes back empty, and that is what lowers the pending flag raised by the pushes.
    queue.takeRunningTaskLogs(none);
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(queue.hasPending());
    queue.pushActivityLog(runningTaskLog(Json::Value(), "activity"));
    none.clear();
    // Draining one kind must not hide the other: the running-task side is empty, but the waiting
    // activity log keeps the flag up.
    queue.takeRunningTaskLogs(none);
    EXPECT_TRUE(none.empty());
    EXPECT_TRUE(queue.hasPending()) << "an activity log is sent by the next drain";
    // The first pass takes the log and the second finds nothing, which also leaves the shared
    // queue empty.
    for (int drain = 0; drain < 2; ++drain) {
        std::list<ClientLog> sent;
        queue.takeActivityLogs(sent);
    }
    EXPECT_FALSE(queue.hasPending());
}

} // namespace
