#include <algorithm>

#include "records/json_text.h"
#include "system-db/sqlite_handles.h"
#include "updater/updater_log.h"
#include "updater/vyre/db_updaters.h"

double DBUpdaterV13::computeTotalProgress(const std::string& imageInfoMap)
{
    const Json::Value images = parseJsonOrNull(imageInfoMap);
    int imageCount = 0;
    int finished = 0;
    double sum = 0;
    int counted = 0;
    if (images.isObject()) {
        for (const Json::Value& image : images) {
            ++imageCount;
            if (!image.isObject()) {
                continue;
            }
            const Json::Value& offset = image["offset"];
            if (offset.isIntegral() && offset.isInt64() && offset.asInt64() == -1) {
                ++finished;
            }
            const Json::Value& volumes = image["volume_progress_infos"];
            if (!volumes.isObject()) {
                continue;
            }
            for (const Json::Value& progress : volumes) {
                if (progress.isNumeric() && progress.asDouble() >= 0) {
                    sum += progress.asDouble();
                    ++counted;
                }
            }
        }
    }
    const double average = counted > 0 ? sum / counted : 100.0;
    const double finishedShare = imageCount > 0 ? std::min(static_cast<double>(finished) / imageCount, 1.0) : 1.0;
    return 90.0 * average / 100.0 + 10.0 * finishedShare;
}

int DBUpdaterV13::updateSystemSchema()
{
    return inImmediateTransaction([this] {
        if (executeSchema("ALTER TABLE system_db.resume_info_table RENAME TO resume_info_table_old;"
                          "CREATE TABLE system_db.resume_info_table (keep_resume INTEGER NOT NULL, running_task_id "
                          "INTEGER NOT NULL, delta_size TEXT NOT NULL, transfer_size TEXT NOT NULL, total_progress "
                          "REAL NOT NULL, image_info_map TEXT NOT NULL);") != 0) {
            return -1;
        }
        if (copyRowsWithProgress() != 0) {
            return -1;
        }
        return executeSchema("DROP TABLE system_db.resume_info_table_old;");
    });
}

int DBUpdaterV13::copyRowsWithProgress()
{
    // The scratch database has no table of these names, so they reach the attached system database.
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db(),
                                "SELECT keep_resume, running_task_id, delta_size, transfer_size, image_info_map "
                                "FROM resume_info_table_old",
                                -1, &raw, nullptr);
    const Statement statement(raw);
    if (rc != SQLITE_OK) {
        UPDATER_LOG_ERROR("sqlite3_prepare_v2: %s (%d)", sqlite3_errmsg(db()), rc);
        return -1;
    }
    const auto text = [&](int column) {
        const unsigned char* value = sqlite3_column_text(statement.get(), column);
        return std::string(value != nullptr ? reinterpret_cast<const char*>(value) : "");
    };
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
        const std::string delta = text(2);
        const std::string transfer = text(3);
        const std::string images = text(4);
        const SqliteText insert(
            sqlite3_mprintf("INSERT INTO resume_info_table (keep_resume, running_task_id,delta_size, transfer_size, "
                            "total_progress, image_info_map) VALUES ('%d', '%llu', '%q', '%q', '%lf', '%q');",
                            sqlite3_column_int(statement.get(), 0),
                            static_cast<unsigned long long>(sqlite3_column_int64(statement.get(), 1)), delta.c_str(),
                            transfer.c_str(), computeTotalProgress(images), images.c_str()));
        if (!insert) {
            UPDATER_LOG_ERROR("insertResumeInfo: sqlite3_mprintf failed (%s)", sqlite3_errmsg(db()));
            return -1;
        }
        const int inserted = sqlite3_exec(db(), insert.get(), nullptr, nullptr, nullptr);
        if (inserted != SQLITE_OK) {
            UPDATER_LOG_ERROR("insertResumeInfo: sqlite3_exec failed (%d: %s)", inserted, sqlite3_errmsg(db()));
            return -1;
        }
    }
    if (rc != SQLITE_DONE) {
        UPDATER_LOG_ERROR("sqlite3_step: [%d] %s", rc, sqlite3_errmsg(db()));
        return -1;
    }
    return 0;
}
