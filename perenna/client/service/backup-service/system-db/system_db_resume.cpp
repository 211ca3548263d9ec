/*
 * Persists the state of running backup tasks, so that it can be read back by task id. Progress
 * sizes, the image map and the content are stored as JSON text, while the flags and the total
 * progress have plain columns. Besides the update of the whole progress there are narrow updates,
 * each writing one column and leaving the rest of the row alone. Most writes go through
 * `writeStatement`; the delta and transfer sizes share a helper that expects the lock to be held
 * already.
 */
#include "agent-backup-utils/utils/utils.h"
#include "orvik/logger.h"
#include "records/resume_info.h"
#include "system-db/system_db.h"

namespace {

// All 64 bits set, 18446744073709551615. This value cannot serve as the id of a real task in
// `hasResumeInfo`, which reads it as "no filter".
constexpr uint64_t kAnyTask = ~uint64_t{0};

using agentbackuputils::JsonUtils::FromString;
using agentbackuputils::JsonUtils::ToString;

std::string progressText(const ProgressSize& progress)
{
    return ToString(ProgressSize::toJson(progress));
}

} // namespace

// A plain INSERT: a second call for the same task adds a second row. Callers that want one row per
// task remove the old one or check `hasResumeInfo` first.
int SystemDB::addResumeInfo(const ResumeInfo& info)
{
    // The JSON texts are made before the lock is taken and must outlive the lambda below, which
    // captures them by reference.
    const std::string delta = progressText(info.delta_upload);
    const std::string transfer = progressText(info.transfer);
    const std::string images = ToString(ResumeInfo::imageInfoMapToJson(info));
    const std::string content = ToString(info.content);
    return writeStatement("addResumeInfo", [&] {
        return SqliteText(sqlite3_mprintf(
            "INSERT INTO resume_info_table (keep_resume, has_full_backup, running_task_id,delta_size, transfer_size, "
            "total_progress, image_info_map, content) VALUES ('%d', '%d', '%llu', '%q', '%q', '%lf', '%q', '%q');",
            info.keep_resume ? 1 : 0, info.has_full_backup ? 1 : 0, (unsigned long long)info.running_task_id,
            delta.c_str(), transfer.c_str(), info.total_progress, images.c_str(), content.c_str()));
    });
}

int SystemDB::hasResumeInfo(bool& found, uint64_t runningTaskId)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    // The any-task value chooses a count without a WHERE clause; compared as an id it would look
    // for a task with that very number.
    SqliteText sql(runningTaskId == kAnyTask
                       ? sqlite3_mprintf("SELECT COUNT(*) FROM resume_info_table ;")
                       : sqlite3_mprintf("SELECT COUNT(*) FROM resume_info_table WHERE running_task_id = %llu;",
                                         (unsigned long long)runningTaskId));
    // COUNT(*) yields one row even for an empty table, so no row at all is treated as a failure.
    // With no matching task the count is 0: `found` becomes false and the result is 0. On -1 for a
    // closed database `found` keeps its old value.
    bool counted = false;
    const int result = queryRows("hasResumeInfo", std::move(sql), [&](sqlite3_stmt* row) {
        found = sqlite3_column_int64(row, 0) != 0;
        counted = true;
        return false;
    });
    return result == 0 && counted ? 0 : -1;
}

// Fills the record from the first matching row, column by column.
int SystemDB::getResumeInfo(uint64_t runningTaskId, ResumeInfo& info)
{
    const StatementLock lock;
    if (_db == nullptr) {
        return -1;
    }
    bool found = false;
    const int result = queryRows(
        "getResumeInfo",
        SqliteText(sqlite3_mprintf("SELECT keep_resume, has_full_backup, running_task_id, delta_size, transfer_size, "
                                   "total_progress, image_info_map, content FROM resume_info_table WHERE "
                                   "running_task_id = %llu;",
                                   (unsigned long long)runningTaskId)),
        [&](sqlite3_stmt* row) {
            info.keep_resume = sqlite3_column_int(row, 0) != 0;
            info.has_full_backup = sqlite3_column_int(row, 1) != 0;
            info.running_task_id = static_cast<uint64_t>(sqlite3_column_int64(row, 2));
            // A conversion error in any of these JSON columns makes `queryRows` fail. The fields
            // assigned before it keep their new values, so after -1 the record may be a mix and
            // should not be used.
            ProgressSize::fromJson(info.delta_upload, FromString(readColumnText(row, 3)));
            ProgressSize::fromJson(info.transfer, FromString(readColumnText(row, 4)));
            info.total_progress = sqlite3_column_double(row, 5);
            ResumeInfo::imageInfoMapFromJson(info, FromString(readColumnText(row, 6)));
            info.content = FromString(readColumnText(row, 7));
            found = true;
            // Stops after one row, since several rows may carry the same task id.
            return false;
        });
    if (result == 0 && !found) {
        return -2;
    }
    return result;
}

// Deletes all rows of the task, so duplicates go together. A task without rows is no error for
// SQLite.
int SystemDB::removeResumeInfo(uint64_t runningTaskId)
{
    return writeStatement("removeResumeInfo", [runningTaskId] {
        return SqliteText(sqlite3_mprintf("DELETE FROM resume_info_table WHERE running_task_id = %llu;",
                                          (unsigned long long)runningTaskId));
    });
}

int SystemDB::removeAllResumeInfo()
{
    return writeStatement("removeAllResumeInfo",
                          [] { return SqliteText(sqlite3_mprintf("%s", "DELETE FROM resume_info_table;")); });
}

// Writes the four progress columns in one statement, so a reader never finds a new delta size
// beside an old image map. A changed flag or content needs its own update call.
int SystemDB::updateResumeInfo(const ResumeInfo& info)
{
    const std::string delta = progressText(info.delta_upload);
    const std::string transfer = progressText(info.transfer);
    const std::string images = ToString(ResumeInfo::imageInfoMapToJson(info));
    return writeStatement("updateResumeInfo", [&] {
        return SqliteText(sqlite3_mprintf("UPDATE resume_info_table SET delta_size = '%q', transfer_size = '%q', "
                                          "total_progress = '%lf', image_info_map = '%q' WHERE running_task_id = %llu;",
                                          delta.c_str(), transfer.c_str(), info.total_progress, images.c_str(),
                                          (unsigned long long)info.running_task_id));
    });
}

// Takes only the task id and the image map from the record; its other fields may be stale without
// harm to the row.
int SystemDB::updateResumeImageInfoMap(const ResumeInfo& info)
{
    const std::string images = ToString(ResumeInfo::imageInfoMapToJson(info));
    return writeStatement("updateResumeImageInfoMap", [&] {
        return SqliteText(sqlite3_mprintf("UPDATE resume_info_table SET image_info_map = '%q' WHERE running_task_id = "
                                          "%llu;",
                                          images.c_str(), (unsigned long long)info.running_task_id));
    });
}

int SystemDB::updateResumeProgressInfoInternal(uint64_t runningTaskId, const ProgressSize& progress,
                                               const std::string& column)
{
    // The two callers take the lock but do not look at the connection, so the closed database is
    // caught here.
    if (_db == nullptr) {
        return -1;
    }
    // Escaping with %q keeps quotes in order but does not tell whether a name is a column, hence
    // the fixed list. Another progress column has to be added here before a caller can use it.
    if (column != "delta_size" && column != "transfer_size") {
        ORVIK_LOG_ERROR("updateResumeProgressInfoInternal: unknown column '%s'", column.c_str());
        return -1;
    }
    const std::string text = progressText(progress);
    // SQLite accepts a single-quoted name where a column is expected, so the first '%q' is read as
    // the column and the second as its text.
    return execStatement("updateResumeProgressInfoInternal",
                         SqliteText(sqlite3_mprintf("UPDATE resume_info_table SET '%q' = '%q' WHERE running_task_id = "
                                                    "%llu;",
                                                    column.c_str(), text.c_str(), (unsigned long long)runningTaskId)));
}

int SystemDB::updateResumeDeltaSize(uint64_t runningTaskId, const ProgressSize& progress)
{
    // Taken here because the helper requires a held lock and does not take one itself.
    const StatementLock lock;
    return updateResumeProgressInfoInternal(runningTaskId, progress, "delta_size");
}

int SystemDB::updateResumeTransferSize(uint64_t runningTaskId, const ProgressSize& progress)
{
    const StatementLock lock;
    return updateResumeProgressInfoInternal(runningTaskId, progress, "transfer_size");
}

int SystemDB::updateResumeHasFullBackup(uint64_t runningTaskId, bool hasFullBackup)
{
    return writeStatement("updateResumeHasFullBackup", [&] {
        return SqliteText(
            sqlite3_mprintf("UPDATE resume_info_table SET has_full_backup = '%d' WHERE running_task_id = %llu;",
                            hasFullBackup ? 1 : 0, (unsigned long long)runningTaskId));
    });
}

int SystemDB::updateResumeContent(const ResumeInfo& info)
{
    const std::string content = ToString(info.content);
    return writeStatement("updateResumeContent", [&] {
        return SqliteText(sqlite3_mprintf("UPDATE resume_info_table SET content = '%q' WHERE running_task_id = %llu;",
                                          content.c_str(), (unsigned long long)info.running_task_id));
    });
}

// %lf prints six decimals, so 0.123456789 is stored as 0.123457. Code comparing a value read back
// with the one in memory has to allow for that.
int SystemDB::updateTotalProgress(uint64_t runningTaskId, double totalProgress)
{
    return writeStatement("updateTotalProgress", [&] {
        return SqliteText(
            sqlite3_mprintf("UPDATE resume_info_table SET total_progress = '%lf' WHERE running_task_id = %llu;",
                            totalProgress, (unsigned long long)runningTaskId));
    });
}
