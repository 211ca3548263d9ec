/*
 * Keeps the rows of all snapshots in SQLite and reads them back through one connection shared by
 * the process. A public operation takes the mutex, writes its SQL with numbered placeholders and
 * passes it to a helper, which wraps it in a Statement that prepares, binds, steps and finalizes.
 * The helpers differ in what they do with the rows (append them, keep one, take a count, ignore
 * them) and in the message printed on failure. initialize must have succeeded before any query
 * runs, because the queries use the connection without testing it. Ids grow with insertion, so
 * comparing ids is how the queries tell older from newer.
 */
#include "history/snapshot-history-db.h"

#include <sqlite3.h>

#include <cstdio>
#include <set>

namespace zelmsnap {

// Null until initialize has both opened the database and applied the schema, and null again after
// destroy. Both functions test it to learn whether a connection exists, so it must be read and
// written under m_mutex.
sqlite3* SnapshotHistoryDB::m_db = nullptr;
std::string SnapshotHistoryDB::m_db_path;
std::mutex SnapshotHistoryDB::m_mutex;

// These are also the values a lookup leaves behind when it finds no row: callers test for minor
// -1, which getFreeMinor never hands out for a new row.
void SnapshotHistory::clear()
{
    bdev.clear();
    snapshot_id.clear();
    base_snapshot_id.clear();
    cow_path.clear();
    to_be_deleted = false;
    minor = -1;
}

namespace {

// Runs on every initialize, so each statement tolerates a database that already has its tables.
// BEGIN IMMEDIATE takes the write lock at once, which makes two processes that start together
// apply the schema one after the other. AUTOINCREMENT gives a new row an id above all earlier
// ones, deleted ones included, so an id comparison is an age comparison.
constexpr const char* kSchema = "BEGIN IMMEDIATE;"
                                "CREATE TABLE IF NOT EXISTS snapshot_history_table ("
                                "id INTEGER PRIMARY KEY AUTOINCREMENT,"
                                "bdev VARCHAR NOT NULL,"
                                "snapshot_id VARCHAR NOT NULL UNIQUE,"
                                "base_snapshot_id VARCHAR NOT NULL,"
                                "cow_path VARCHAR NOT NULL,"
                                "minor INTEGER DEFAULT 0,"
                                "to_be_deleted INTEGER DEFAULT 0);"
                                "CREATE TABLE IF NOT EXISTS system_table ("
                                "key VARCHAR PRIMARY KEY ON CONFLICT IGNORE,"
                                "value VARCHAR NOT NULL);"
                                "INSERT OR IGNORE INTO system_table (key, value) VALUES ('release_version', '1');"
                                "CREATE INDEX IF NOT EXISTS bdev_index ON snapshot_history_table (bdev);"
                                "CREATE INDEX IF NOT EXISTS snapshot_id_index ON snapshot_history_table (snapshot_id);"
                                "COMMIT;";

// readRow fetches these columns by position, so this list and the indexes 1 to 6 there must change
// together. The trailing space lets callers append their WHERE or ORDER BY directly.
constexpr const char* kColumns = "SELECT id, bdev, snapshot_id, base_snapshot_id, cow_path, minor, to_be_deleted "
                                 "FROM snapshot_history_table ";

// Rows of the device of the row of ?1 with an id at most that row's id.
constexpr const char* kAndBefore = "bdev = (SELECT bdev FROM snapshot_history_table WHERE snapshot_id = ?1) "
                                   "AND id <= (SELECT id FROM snapshot_history_table WHERE snapshot_id = ?1)";

// SQLite answers an SQL NULL with a null pointer, from which no std::string may be built; it
// becomes an empty string here.
std::string columnText(sqlite3_stmt* statement, int column)
{
    const auto* text = sqlite3_column_text(statement, column);
    return text ? reinterpret_cast<const char*>(text) : "";
}

// Column 0, the id, is left out on purpose of the record: callers name rows by snapshot_id, and
// the id serves for ordering inside the SQL.
SnapshotHistory readRow(sqlite3_stmt* statement)
{
    SnapshotHistory record;
    record.bdev = columnText(statement, 1);
    record.snapshot_id = columnText(statement, 2);
    record.base_snapshot_id = columnText(statement, 3);
    record.cow_path = columnText(statement, 4);
    record.minor = sqlite3_column_int(statement, 5);
    record.to_be_deleted = sqlite3_column_int(statement, 6) != 0;
    return record;
}

// How a reading operation prints a failed prepare: its name, then "sqlite3_prepare_v2 failed (code: message)"
// or "sqlite3_prepare_v2: message (code)".
enum class PrepareForm { CodeFirst, MessageFirst };
struct Reader {
    const char* name;
    PrepareForm form;
};

// How a writing operation prints a failed statement: "(code: message)" or "'message'".
enum class ExecForm { CodeAndMessage, QuotedMessage };

// A prepared statement with its text parameters bound in order; finalized on every path.
class Statement {
public:
    // params[0] becomes ?1, params[1] becomes ?2 and so on. The first failure stops the binding
    // and its code stays in _result, so ok() covers both the prepare and all the binds.
    Statement(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) : _db(db)
    {
        _result = sqlite3_prepare_v2(db, sql.c_str(), -1, &_statement, nullptr);
        for (size_t i = 0; _result == SQLITE_OK && i < params.size(); ++i) {
            // With SQLITE_TRANSIENT SQLite takes its own copy of the text, so stepping does not
            // depend on how long the parameter vector lives.
            _result = sqlite3_bind_text(_statement, static_cast<int>(i + 1), params[i].c_str(),
                                        static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
        }
    }
    // After a failed prepare the pointer is null, which sqlite3_finalize accepts as a no-op.
    // Finalizing matters for destroy too: sqlite3_close refuses a connection that still has live
    // statements.
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return _result == SQLITE_OK; }
    int result() const { return _result; }
    // False after printing the reader's prepare message.
    bool prepared(const Reader& reader) const
    {
        if (ok()) {
            return true;
        }
        if (reader.form == PrepareForm::CodeFirst) {
            std::printf("%s sqlite3_prepare_v2 failed (%d: %s)\n", reader.name, _result, sqlite3_errmsg(_db));
        } else {
            std::printf("%s sqlite3_prepare_v2: %s (%d)\n", reader.name, sqlite3_errmsg(_db), _result);
        }
        return false;
    }

    // Steps to the end, handing each row to `onRow`; 0 at the done result, else -1 with the step message.
    template <typename OnRow> int each(OnRow&& onRow)
    {
        // Rows reach the callback before the final result is known, so on -1 the caller's output
        // may already hold part of the answer.
        const int step = run(onRow);
        if (step != SQLITE_DONE) {
            std::printf("sqlite3_step: [%d] %s\n", step, sqlite3_errmsg(_db));
            return -1;
        }
        return 0;
    }

    // Steps to the end, handing each row to `onRow`; the last step result.
    template <typename OnRow> int run(OnRow&& onRow)
    {
        int step;
        // SQLITE_ROW comes back once for each row; any other code ends the loop, be it SQLITE_DONE
        // or an error. A plain INSERT, UPDATE or DELETE yields no row and finishes at the first
        // step.
        while ((step = sqlite3_step(_statement)) == SQLITE_ROW) {
            onRow(_statement);
        }
        return step;
    }

private:
    sqlite3* _db;
    sqlite3_stmt* _statement = nullptr;
    int _result;
};

// Appends to `records` and does not clear it first, so a caller that reuses a vector must empty it
// itself.
int selectRows(sqlite3* db, const Reader& name, const std::string& sql, const std::vector<std::string>& params,
               std::vector<SnapshotHistory>& records)
{
    Statement statement(db, sql, params);
    if (!statement.prepared(name)) {
        return -1;
    }
    return statement.each([&](sqlite3_stmt* row) { records.push_back(readRow(row)); });
}

// Each row overwrites `record`, which is unambiguous because the queries passed here match one row
// at most, through the UNIQUE snapshot_id or LIMIT 1. Finding no row is also 0, so callers must
// look at the record itself, for instance at its minor.
int selectOne(sqlite3* db, const Reader& name, const std::string& sql, const std::vector<std::string>& params,
              SnapshotHistory& record)
{
    Statement statement(db, sql, params);
    if (!statement.prepared(name)) {
        return -1;
    }
    return statement.each([&](sqlite3_stmt* row) { record = readRow(row); });
}

// The count and the failure share the return value; they cannot clash, since COUNT(*) is never
// below 0.
int selectCount(sqlite3* db, const Reader& name, const std::string& sql, const std::vector<std::string>& params)
{
    Statement statement(db, sql, params);
    if (!statement.prepared(name)) {
        return -1;
    }
    int count = 0;
    return statement.each([&](sqlite3_stmt* row) { count = sqlite3_column_int(row, 0); }) == 0 ? count : -1;
}

// A write statement: one failed to prepare or to run prints the operation's exec message.
int execute(sqlite3* db, const char* name, ExecForm form, const std::string& sql,
            const std::vector<std::string>& params)
{
    Statement statement(db, sql, params);
    // A prepare or bind error takes the place of the step result, so both kinds of failure reach
    // the message below. Success is SQLITE_DONE and says nothing about how many rows changed: an
    // UPDATE or DELETE that matches nothing also gives 0.
    const int result = statement.ok() ? statement.run([](sqlite3_stmt*) {}) : statement.result();
    if (result == SQLITE_DONE) {
        return 0;
    }
    if (form == ExecForm::CodeAndMessage) {
        std::printf("%s: sqlite3_exec failed (%d: %s)\n", name, result, sqlite3_errmsg(db));
    } else {
        std::printf("%s: sqlite3_exec failed '%s'\n", name, sqlite3_errmsg(db));
    }
    return -1;
}

} // namespace

int SnapshotHistoryDB::initialize(const std::string& path)
{
    std::lock_guard lock(m_mutex);
    // A second call keeps the first connection, whatever path it names; switching databases takes
    // a destroy in between.
    if (m_db) {
        std::printf("SnapshotHistoryDB has been initialized (no-op)\n");
        return 0;
    }
    sqlite3* db = nullptr;
    int result = sqlite3_open(path.c_str(), &db);
    // sqlite3_open normally hands back a handle even when it fails. The handle carries the error
    // message and still has to be closed.
    if (result != SQLITE_OK) {
        std::printf("SnapshotHistoryDB: Failed to open database at '%s'. [%d] %s\n", path.c_str(), result,
                    sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    // A statement that finds the file locked by another process retries for up to 300000 ms, which
    // is five minutes, before it fails. It is set ahead of the schema so that BEGIN IMMEDIATE
    // waits as well. The mutex stays held meanwhile, so other threads wait too.
    sqlite3_busy_timeout(db, 300000);
    // The journal's removal is the commit point: only EXTRA syncs it, so a returned commit outlasts a power cut.
    result = sqlite3_exec(db, "PRAGMA journal_mode = DELETE; PRAGMA synchronous = EXTRA;", nullptr, nullptr, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr);
    }
    if (result != SQLITE_OK) {
        std::printf("SnapshotHistoryDB: Failed to initialize database at '%s'. [%d] %s\n", path.c_str(), result,
                    sqlite3_errmsg(db));
        // Closing rolls back a transaction that the schema left open. m_db is still null at this
        // point, so a later initialize can start afresh.
        sqlite3_close(db);
        return -1;
    }
    m_db = db;
    m_db_path = path;
    std::printf("SnapshotHistoryDB has been initialized with location '%s'\n", path.c_str());
    return 0;
}

void SnapshotHistoryDB::destroy()
{
    std::lock_guard lock(m_mutex);
    // Nothing to close before the first initialize or after an earlier destroy. Taking the mutex
    // first lets an operation running in another thread finish with the connection.
    if (!m_db) {
        return;
    }
    sqlite3_close(m_db);
    m_db = nullptr;
    m_db_path.clear();
    std::printf("SnapshotHistoryDB has been deinitialzed\n");
}

int SnapshotHistoryDB::addSnapshotHistory(const SnapshotHistory& record)
{
    std::lock_guard lock(m_mutex);
    // Statement binds text and nothing else, so the two integers travel as decimal strings and
    // CAST turns them back: minor 3 goes in as "3" and is stored as 3. A snapshot_id that already
    // exists breaks the UNIQUE rule and gives -1.
    return execute(m_db, "addSnapshotHistory", ExecForm::CodeAndMessage,
                   "INSERT INTO snapshot_history_table (bdev, snapshot_id, base_snapshot_id, cow_path, minor, "
                   "to_be_deleted) VALUES (?1, ?2, ?3, ?4, CAST(?5 AS INTEGER), CAST(?6 AS INTEGER))",
                   {record.bdev, record.snapshot_id, record.base_snapshot_id, record.cow_path,
                    std::to_string(record.minor), record.to_be_deleted ? "1" : "0"});
}

int SnapshotHistoryDB::getSnapshotHistoryBySnapshotId(const std::string& snapshot_id, SnapshotHistory& record)
{
    std::lock_guard lock(m_mutex);
    return selectOne(m_db, {"getSnapshotHistoryBySnapshotId", PrepareForm::MessageFirst},
                     std::string(kColumns) + "WHERE snapshot_id = ?1", {snapshot_id}, record);
}

// A device without rows gives 0 and leaves `record` as it was; startSnapshot relies on this to
// recognise a first snapshot.
int SnapshotHistoryDB::getLastSnapshotHistoryByBlockDevice(const std::string& bdev, SnapshotHistory& record)
{
    std::lock_guard lock(m_mutex);
    return selectOne(m_db, {"getLastSnapshotHistoryByBlockDevice", PrepareForm::MessageFirst},
                     std::string(kColumns) + "WHERE bdev = ?1 ORDER BY id DESC LIMIT 1", {bdev}, record);
}

// The oldest row comes first. getSnapshotMetaFile depends on this order, as it drops the last
// entry as the newest.
int SnapshotHistoryDB::getSnapshotHistoryByBlockDevice(const std::string& bdev, std::vector<SnapshotHistory>& records)
{
    std::lock_guard lock(m_mutex);
    return selectRows(m_db, {"getSnapshotHistoryByBlockDevice", PrepareForm::CodeFirst},
                      std::string(kColumns) + "WHERE bdev = ?1 ORDER BY id", {bdev}, records);
}

int SnapshotHistoryDB::getSnapshotHistorys(std::vector<SnapshotHistory>& records)
{
    std::lock_guard lock(m_mutex);
    return selectRows(m_db, {"getSnapshotHistorys", PrepareForm::CodeFirst}, std::string(kColumns) + "ORDER BY id", {},
                      records);
}

int SnapshotHistoryDB::getSnapshotHistoryRange(const std::string& from, const std::string& to,
                                               std::vector<SnapshotHistory>& records)
{
    std::lock_guard lock(m_mutex);
    // "WHERE 1" is true for every row, so each optional condition can be added with AND. `from` is
    // bound first because kAndBefore refers to ?1; `to` is then ?2, or ?1 when it stands alone,
    // hence the number taken from params.size(). If a device owns ids 1, 3 and 4, `from` at 4 and
    // `to` at 3 select 3 and 4. An unknown id makes its subquery NULL, and the comparison then
    // matches nothing.
    std::string sql = std::string(kColumns) + "WHERE 1";
    std::vector<std::string> params;
    if (!from.empty()) {
        params.push_back(from);
        sql += " AND " + std::string(kAndBefore);
    }
    if (!to.empty()) {
        params.push_back(to);
        sql += " AND id >= (SELECT id FROM snapshot_history_table WHERE snapshot_id = ?" +
               std::to_string(params.size()) + ")";
    }
    return selectRows(m_db, {"getSnapshotHistoryRange", PrepareForm::CodeFirst}, sql + " ORDER BY id", params, records);
}

// The row of the id itself is included once it is marked. Newest first matters to deleteSnapshot:
// the first row it can remove takes the longest run of older rows along.
int SnapshotHistoryDB::getRelatedToBeDeletedSnapshot(const std::string& snapshot_id,
                                                     std::vector<SnapshotHistory>& records)
{
    std::lock_guard lock(m_mutex);
    return selectRows(m_db, {"getRelatedToBeDeletedSnapshot", PrepareForm::CodeFirst},
                      std::string(kColumns) +
                          "WHERE bdev = (SELECT bdev FROM snapshot_history_table WHERE snapshot_id = ?1) "
                          "AND to_be_deleted = 1 ORDER BY id DESC",
                      {snapshot_id}, records);
}

// Marks the row and leaves it in place, so its minor stays in use and its chain stays readable. An
// unknown id changes nothing and still gives 0.
int SnapshotHistoryDB::setSnapshotToBeDeleted(const std::string& snapshot_id)
{
    std::lock_guard lock(m_mutex);
    return execute(m_db, "setSnapshotToBeDeleted", ExecForm::QuotedMessage,
                   "UPDATE snapshot_history_table SET to_be_deleted = 1 WHERE snapshot_id = ?1", {snapshot_id});
}

int SnapshotHistoryDB::hasAlivePreviousSnapshot(const std::string& snapshot_id, bool& has_alive)
{
    std::lock_guard lock(m_mutex);
    // The row itself is not counted, just the unmarked older rows of its device. With ids 1, 2 and
    // 5 on one device and 1 marked, asking about 2 counts none and gives false, while asking about
    // 5 counts row 2 and gives true.
    const int count = selectCount(m_db, {"hasAlivePreviousSnapshot:", PrepareForm::MessageFirst},
                                  "SELECT COUNT(*) FROM snapshot_history_table "
                                  "WHERE bdev = (SELECT bdev FROM snapshot_history_table WHERE snapshot_id = ?1) "
                                  "AND id < (SELECT id FROM snapshot_history_table WHERE snapshot_id = ?1) "
                                  "AND to_be_deleted = 0",
                                  {snapshot_id});
    if (count < 0) {
        return -1;
    }
    has_alive = count != 0;
    return 0;
}

int SnapshotHistoryDB::removeSnapshotHistoryAndBeforeBySnapshotId(const std::string& snapshot_id,
                                                                  std::vector<SnapshotHistory>& removed)
{
    std::lock_guard lock(m_mutex);
    // The rows are read before they go, because callers need their paths and minors to clean up
    // afterwards. If the DELETE then fails, `removed` is already filled although the rows remain,
    // so callers must go by the return value.
    if (selectRows(m_db, {"removeSnapshotHistoryAndBeforeBySnapshotId", PrepareForm::CodeFirst},
                   std::string(kColumns) + "WHERE " + kAndBefore + " ORDER BY id", {snapshot_id}, removed) != 0) {
        return -1;
    }
    return execute(m_db, "removeSnapshot", ExecForm::CodeAndMessage,
                   std::string("DELETE FROM snapshot_history_table WHERE ") + kAndBefore, {snapshot_id});
}

int SnapshotHistoryDB::countSnapshotHistoryByBlockDevice(const std::string& bdev)
{
    std::lock_guard lock(m_mutex);
    return selectCount(m_db, {"countSnapshotHistoryByBlockDevice:", PrepareForm::MessageFirst},
                       "SELECT COUNT(*) FROM snapshot_history_table WHERE bdev = ?1", {bdev});
}

int SnapshotHistoryDB::getFreeMinor()
{
    std::lock_guard lock(m_mutex);
    // The snapshots of one chain share a minor, hence DISTINCT. Rows marked for deletion are not
    // filtered out: their device may still be tracked under that minor.
    Statement statement(m_db, "SELECT DISTINCT minor FROM snapshot_history_table", {});
    if (!statement.prepared({"getFreeMinor:", PrepareForm::MessageFirst})) {
        return -1;
    }
    std::set<int> used;
    if (statement.each([&](sqlite3_stmt* row) { used.insert(sqlite3_column_int(row, 0)); }) != 0) {
        return -1;
    }
    // With 0, 1 and 3 in use the answer is 2. Nothing is reserved here: the minor counts as used
    // once a row with it has been added, so a caller must keep others out until then, as
    // startSnapshot does with its HistoryLock.
    for (int minor = 0; minor <= 254; ++minor) {
        if (!used.contains(minor)) {
            return minor;
        }
    }
    return -1;
}

} // namespace zelmsnap
