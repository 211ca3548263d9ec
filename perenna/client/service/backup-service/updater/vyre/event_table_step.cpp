#include "records/json_text.h"
#include "system-db/sqlite_handles.h"
#include "updater/updater_log.h"
#include "updater/vyre/db_updaters.h"

namespace {

std::string columnText(sqlite3_stmt* row, int column)
{
    const unsigned char* text = sqlite3_column_text(row, column);
    return text != nullptr ? reinterpret_cast<const char*>(text) : "";
}

Json::Value oldEvent(sqlite3_stmt* row)
{
    Json::Value event(Json::objectValue);
    event["id"] = sqlite3_column_int(row, 0);
    event["running_task_id"] = sqlite3_column_int(row, 1);
    event["policy"] = parseJson(columnText(row, 2));
    event["main_account_id"] = columnText(row, 3);
    event["result_id"] = sqlite3_column_int(row, 4);
    event["running_task_status"] = sqlite3_column_int(row, 5);
    event["event_type"] = sqlite3_column_int(row, 6);
    event["next_retry_time"] = Json::UInt64(sqlite3_column_int64(row, 7));
    event["snapshot_id"] = sqlite3_column_int(row, 8);
    event["version_id"] = sqlite3_column_int(row, 9);
    event["trigger_type"] = sqlite3_column_int(row, 10);
    event["trigger_event"] = sqlite3_column_int(row, 11);
    return event;
}

} // namespace

int DBUpdaterV2::readOldEvents(std::vector<Json::Value>& events)
{
    events.clear();
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db(),
                                "SELECT id, running_task_id, policy, main_account_id, result_id, running_task_status, "
                                "event_type, next_retry_time, snapshot_id, version_id, trigger_type, trigger_event "
                                "FROM system_db.backup_restore_event_table",
                                -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("select old event from event_table failed: sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(db()),
                          rc);
        return -1;
    }
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        events.push_back(oldEvent(statement.get()));
    }
    if (rc != SQLITE_DONE) {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(db()));
        return -1;
    }
    return 0;
}

int DBUpdaterV2::updateSystemSchema()
{
    std::vector<Json::Value> events;
    if (readOldEvents(events) < 0) {
        UPDATER_LOG_ERROR("select old event failed");
        return -1;
    }
    std::string script = "BEGIN TRANSACTION;DROP TABLE system_db.backup_restore_event_table;CREATE TABLE "
                         "system_db.backup_restore_event_table(id INTEGER PRIMARY KEY ON CONFLICT REPLACE, context "
                         "TEXT DEFAULT '');";
    if (!events.empty()) {
        script += "INSERT INTO system_db.backup_restore_event_table (id, context) VALUES ";
        for (size_t i = 0; i < events.size(); ++i) {
            script += (i == 0 ? "(" : ", (") + std::to_string(static_cast<uint64_t>(events[i]["id"].asInt64())) + ", " +
                      sqlTextLiteral(events[i].toStyledString()) + ")";
        }
        script += ";";
    }
    script += "END TRANSACTION;";
    return executeSchema(script.c_str());
}
