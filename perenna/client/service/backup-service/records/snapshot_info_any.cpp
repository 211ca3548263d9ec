#include <Snapshot/platform/linux/snapshot-info.h>
#include <agent-backup-utils/utils/utils.h>

#include "records/json_text.h"
#include "records/snapshot_info.h"

namespace JsonUtils = agentbackuputils::JsonUtils;

google::protobuf::Any SnapshotInfo::toAny(const SnapshotInfo& record)
{
    common::SnapshotInfo tool;
    tool.fromString(record.toJson());
    os_linux::SnapshotInfo& message = tool.m_snapshot_info;
    message.set_id(record.id);
    message.set_version_uuid(record.version_uuid);
    message.set_main_account_id(record.main_account_id);
    message.set_create_time(static_cast<uint32_t>(record.create_time));
    message.set_error(static_cast<os_linux::SnapshotError>(record.error));
    message.set_status(record.status);
    message.set_mssql_info(JsonUtils::ToString(record.mssql_info));
    message.set_oracle_info(JsonUtils::ToString(record.oracle_info));
    message.set_mssql_meta(JsonUtils::ToString(record.mssql_meta));
    message.set_oracle_meta(JsonUtils::ToString(record.oracle_meta));
    message.set_agent_version(record.agent_version);
    google::protobuf::Any any;
    any.PackFrom(message);
    return any;
}

SnapshotInfo SnapshotInfo::fromAny(const google::protobuf::Any& any)
{
    common::SnapshotInfo tool;
    any.UnpackTo(&tool.m_snapshot_info);
    const os_linux::SnapshotInfo message = tool.m_snapshot_info;
    SnapshotInfo record;
    record.fromJson(tool.toString());
    record.id = message.id();
    record.version_uuid = message.version_uuid();
    record.main_account_id = message.main_account_id();
    record.create_time = static_cast<int32_t>(message.create_time());
    record.error = message.error();
    record.status = message.status();
    record.mssql_info = parseJsonOrNull(message.mssql_info());
    record.oracle_info = parseJsonOrNull(message.oracle_info());
    record.mssql_meta = parseJsonOrNull(message.mssql_meta());
    record.oracle_meta = parseJsonOrNull(message.oracle_meta());
    record.agent_version = message.agent_version();
    return record;
}
