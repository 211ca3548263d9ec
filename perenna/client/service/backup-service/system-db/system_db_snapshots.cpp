/*
 * Reads and writes the rows of `snapshot_table`. Both reads share one column list and one row
 * reader, so a list entry and a single lookup are filled the same way. Writes serialize the
 * snapshot's content and its two database descriptions to JSON, and reads parse them back. Adding
 * a snapshot holds the lock itself because it also needs the new row's id; the other writes go
 * through `writeStatement`.
 */
#include "agent-backup-utils/utils/utils.h"
#include "records/json_text.h"
#include "records/snapshot_info.h"
#include "system-db/system_db.h"

namespace {

// The order is tied to the indexes in `readSnapshotRow`; change both together. The text ends
// without a semicolon so that callers can append a WHERE clause or just ";".
constexpr const char* kSnapshotColumns =
    "SELECT id, main_account_id, version_uuid, create_time, error, status, content, mssql_info, oracle_info "
    "FROM snapshot_table";

// Touches only the current row and takes no lock, so it has to run inside a `queryRows` callback,
// while the statement is alive.
void readSnapshotRow(sqlite3_stmt* row, SnapshotInfo& snapshot)
{
    snapshot.id = sqlite3_column_int64(row, 0);
    snapshot.main_account_id = SystemDB::readColumnText(row, 1);
    snapshot.version_uuid = SystemDB::readColumnText(row, 2);
    snapshot.create_time = sqlite3_column_int(row, 3);
    snapshot.error = sqlite3_column_int(row, 4);
    snapshot.status = SystemDB::readColumnText(row, 5);
    snapshot.fromJson(SystemDB::readColumnText(row, 6));
    snapshot.mssql_info = agentbackuputils::JsonUtils::FromString(SystemDB::readColumnText(row, 7));
    snapshot.oracle_info = agentbackuputils::JsonUtils::FromString(SystemDB::readColumnText(row, 8));
}

} // namespace

int SystemDB::getSnapshotList(const std::string& mainAccountId, std::vector<SnapshotInfo>& snapshots)
{
    const StatementLock lock;
    // Emptied first, so a closed database gives an empty list along with -1. If a later row fails,
    // the snapshots read before it remain.
    snapshots.clear();
    if (_db == nullptr) {
        return -1;
    }
    // An empty account id drops the filter instead of matching rows whose account is empty.
    SqliteText sql(mainAccountId.empty()
                       ? sqlite3_mprintf("%s;", kSnapshotColumns)
                       : sqlite3_mprintf("%s WHERE main_account_id = '%q';", kSnapshotColumns, mainAccountId.c_str()));
    return queryRows("getSnapshotList", std::move(sql), [&snapshots](sqlite3_stmt* row) {
        SnapshotInfo snapshot;
        readSnapshotRow(row, snapshot);
        snapshots.push_back(std::move(snapshot));
        return true;
    });
}

int SystemDB::getSnapshotByID(int64_t id, SnapshotInfo& snapshot)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    bool found = false;
    const int result = queryRows("getSnapshotByID",
                                 SqliteText(sqlite3_mprintf("%s WHERE id = %lld;", kSnapshotColumns, (long long)id)),
                                 [&](sqlite3_stmt* row) {
                                     readSnapshotRow(row, snapshot);
                                     found = true;
                                     return false;
                                 });
    // Cleared only when the query worked and found nothing, so an id of a removed snapshot leaves
    // no old data behind. After a failure the snapshot is not cleared; callers must look at the
    // result before using it.
    if (result == 0 && !found) {
        snapshot.clear();
    }
    return result;
}

int SystemDB::addSnapshot(const SnapshotInfo& snapshot, int64_t& newId)
{
    // Held across the INSERT and the id lookup. `writeStatement` would release it in between, and
    // another thread's insert could then change the connection's last row id.
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    const std::string oracle = jsonToString(snapshot.oracle_info, JsonLayout::Tabbed);
    const std::string mssql = jsonToString(snapshot.mssql_info, JsonLayout::Tabbed);
    const std::string content = snapshot.toJson();
    const int result = execStatement(
        "addSnapshot", SqliteText(sqlite3_mprintf(
                           "INSERT INTO snapshot_table (main_account_id, version_uuid, create_time, error, "
                           "status, content, mssql_info, oracle_info) VALUES ('%q', '%q', %d, %d, '%q', "
                           "'%q', '%q', '%q');",
                           snapshot.main_account_id.c_str(), snapshot.version_uuid.c_str(), snapshot.create_time,
                           snapshot.error, snapshot.status.c_str(), content.c_str(), mssql.c_str(), oracle.c_str())));
    // The last row id belongs to this INSERT only if it succeeded; after a failure it would still
    // name an earlier row, so `newId` is left alone.
    if (result == 0) {
        newId = sqlite3_last_insert_rowid(_db);
    }
    return result;
}

// The id selects the row and all other listed columns are overwritten, so the snapshot must be
// complete: a field left at its default replaces the stored value.
int SystemDB::updateSnapshot(const SnapshotInfo& snapshot)
{
    const std::string oracle = jsonToString(snapshot.oracle_info, JsonLayout::Tabbed);
    const std::string mssql = jsonToString(snapshot.mssql_info, JsonLayout::Tabbed);
    const std::string content = snapshot.toJson();
    return writeStatement("updateSnapshot", [&] {
        return SqliteText(sqlite3_mprintf(
            "UPDATE snapshot_table SET main_account_id='%q', version_uuid='%q', create_time=%d, error=%d, "
            "status='%q', content='%q', mssql_info='%q', oracle_info='%q' WHERE id = %lld;",
            snapshot.main_account_id.c_str(), snapshot.version_uuid.c_str(), snapshot.create_time, snapshot.error,
            snapshot.status.c_str(), content.c_str(), mssql.c_str(), oracle.c_str(), (long long)snapshot.id));
    });
}

// Changes the status column alone; the stored content text is not rewritten.
int SystemDB::updateSnapshotStatus(int64_t id, const std::string& status)
{
    return writeStatement("updateSnapshot", [&] {
        return SqliteText(
            sqlite3_mprintf("UPDATE snapshot_table SET status='%q' WHERE id = %lld;", status.c_str(), (long long)id));
    });
}

int SystemDB::removeSnapshot(int64_t id)
{
    return writeStatement("removeSnapshot", [id] {
        return SqliteText(sqlite3_mprintf("DELETE FROM snapshot_table WHERE id = %lld;", (long long)id));
    });
}

// With "A", the rows of "B" and those with an empty account id are deleted and the rows of "A"
// stay. An empty argument deletes the rows that have an account. A NULL account would survive
// either way, as SQL does not count NULL != 'A' as true.
int SystemDB::removeSnapshotExcept(const std::string& mainAccountId)
{
    return writeStatement("removeSnapshotExcept", [&] {
        return SqliteText(
            sqlite3_mprintf("DELETE FROM snapshot_table WHERE main_account_id != '%q';", mainAccountId.c_str()));
    });
}

int SystemDB::removeAllSnapshot()
{
    return writeStatement("removeAllSnapshot",
                          [] { return SqliteText(sqlite3_mprintf("%s", "DELETE FROM snapshot_table;")); });
}
