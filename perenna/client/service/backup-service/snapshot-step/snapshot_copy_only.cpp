// Whether the SQL Server databases of a backup ask for a copy-only snapshot: a secondary replica outside a basic
// availability group does; one inside such a group is only reported.
#include <exception>
#include <functional>

#include "orvik/logger.h"
#include "snapshot-step/snapshot_util.h"
#include "sqlsvr.pb.h"

namespace {

bool anyDatabase(const SnapshotInfo* database, const std::function<bool(const sqlsvr::DBMetaData&)>& matches)
{
    if (database == nullptr || !database->mssql_info.isObject()) {
        return false;
    }
    try {
        const auto info = agentbackuputils::JsonUtils::jsonToProtobuf<sqlsvr::DBInfo>(database->mssql_info);
        for (const auto& instance : info.instances()) {
            for (const auto& db : instance.db_list()) {
                if (matches(db)) {
                    return true;
                }
            }
        }
    } catch (const std::exception& e) {
        ORVIK_LOG_WARNING("Failed to deserialize mssql_info: %s\n", e.what());
    }
    return false;
}

} // namespace

bool SnapshotUtil::needCopyOnly(const SnapshotInfo* database)
{
    return anyDatabase(database, [](const sqlsvr::DBMetaData& db) {
        if (db.replica_role() == sqlsvr::SECONDARY && !db.in_basic_ag()) {
            ORVIK_LOG_INFO("replica role secondary, using copy only to snapshot");
            return true;
        }
        return false;
    });
}

bool SnapshotUtil::hasBasicAgSecondaryReplica(const SnapshotInfo* database)
{
    return anyDatabase(database, [](const sqlsvr::DBMetaData& db) {
        if (db.replica_role() == sqlsvr::SECONDARY && db.in_basic_ag()) {
            ORVIK_LOG_INFO("detected secondary replica in basic availability group");
            return true;
        }
        return false;
    });
}
