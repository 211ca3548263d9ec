// The steps that only run a schema script. Scripts with their own BEGIN … END are rolled back by the step's
// closing when they stop half-way; the others run inside an immediate transaction of their step.
#include "updater/vyre/db_updaters.h"

int DBUpdaterV1::updateSystemSchema()
{
    return executeSchema("BEGIN TRANSACTION;ALTER TABLE system_db.policy_table ADD include_boot_partition INTEGER NOT "
                         "NULL default 1;END TRANSACTION;");
}

int DBUpdaterV4::updateSystemSchema()
{
    return inImmediateTransaction([this] { return executeSchema("DROP TABLE system_db.version_history_table;"); });
}

int DBUpdaterV5::updateSystemSchema()
{
    return executeSchema(
        "BEGIN TRANSACTION;"
        "DROP TABLE IF EXISTS system_db.cbt_table;"
        "ALTER TABLE system_db.policy_table RENAME TO policy_table_old;"
        "CREATE TABLE IF NOT EXISTS system_db.policy_table (id INTEGER PRIMARY KEY ON CONFLICT REPLACE, "
        "name VARCHAR NOT NULL, platform_type INTEGER NOT NULL, backup_type INTEGER NOT NULL, "
        "source_type INTEGER NOT NULL, custom_volume VARCHAR NOT NULL, schedule_content VARCHAR NOT NULL, "
        "retention_policy VARCHAR NOT NULL, include_boot_partition INTEGER NOT NULL, "
        "enable_app_aware_bkp INTEGER NOT NULL, enable_backup_external INTEGER NOT NULL, "
        "last_backup_success_time INTEGER NOT NULL, timezone INTEGER NOT NULL, "
        "schedule_setting_type INTEGER NOT NULL);"
        "INSERT INTO system_db.policy_table (id, name, platform_type, backup_type, source_type, custom_volume, "
        "schedule_content, retention_policy, include_boot_partition, enable_app_aware_bkp, enable_backup_external, "
        "last_backup_success_time, timezone, schedule_setting_type) "
        "SELECT id, name, platform_type, backup_type, source_type, custom_volume, schedule_content, "
        "retention_policy, include_boot_partition, enable_app_aware_bkp, enable_backup_external, "
        "last_backup_success_time, timezone, schedule_setting_type FROM system_db.policy_table_old;"
        "DROP TABLE system_db.policy_table_old;"
        "END TRANSACTION;");
}

int DBUpdaterV6::updateSystemSchema()
{
    return executeSchema(
        "BEGIN TRANSACTION;"
        "ALTER TABLE system_db.snapshot_table RENAME TO snapshot_table_old;"
        "CREATE TABLE IF NOT EXISTS system_db.snapshot_table (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "main_account_id VARCHAR NOT NULL, version_id INTEGER DEFAULT 0, create_time INTEGER DEFAULT 0, "
        "error INTEGER DEFAULT 0, status VARCHAR NOT NULL, content TEXT DEFAULT '');"
        "INSERT INTO system_db.snapshot_table (id, main_account_id, version_id, create_time, error, status, content) "
        "SELECT id, main_account_id, version_id, create_time, error, status, content FROM "
        "system_db.snapshot_table_old;"
        "DROP TABLE system_db.snapshot_table_old;"
        "END TRANSACTION;");
}

int DBUpdaterV7::updateSystemSchema()
{
    return inImmediateTransaction([this] {
        return executeSchema("ALTER TABLE system_db.policy_table ADD COLUMN bandwidth VARCHAR NOT NULL DEFAULT '';");
    });
}

int DBUpdaterV8::updateSystemSchema()
{
    return executeSchema(
        "BEGIN TRANSACTION;"
        "ALTER TABLE system_db.device_table RENAME TO device_table_old;"
        "CREATE TABLE IF NOT EXISTS system_db.device_table (id INTEGER PRIMARY KEY AUTOINCREMENT, "
        "mac_address VARCHAR NOT NULL, bios_uuid VARCHAR NOT NULL, disk_uuid VARCHAR NOT NULL, "
        "device_name VARCHAR NOT NULL, ip_address VARCHAR NOT NULL, agent_version VARCHAR NOT NULL, "
        "os_version VARCHAR NOT NULL);"
        "INSERT INTO system_db.device_table (id, mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
        "agent_version, os_version) SELECT id, mac_address, bios_uuid, disk_uuid, device_name, ip_address, "
        "agent_version, '' FROM system_db.device_table_old;"
        "DROP TABLE system_db.device_table_old;"
        "END TRANSACTION;");
}

int DBUpdaterV9::updateSystemSchema()
{
    return inImmediateTransaction([this] {
        return executeSchema(
            "ALTER TABLE system_db.policy_table ADD COLUMN enable_windows_working_state INTEGER NOT NULL default 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN enable_shutdown_after_complete INTEGER NOT NULL default 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN enable_wake_up INTEGER NOT NULL default 0;");
    });
}

int DBUpdaterV11::updateSystemSchema()
{
    return inImmediateTransaction([this] {
        return executeSchema(
            "ALTER TABLE system_db.policy_table ADD COLUMN pre_script_error INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN pre_script_enabled INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN pre_script_extension VARCHAR NOT NULL DEFAULT '';"
            "ALTER TABLE system_db.policy_table ADD COLUMN post_script_error INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN post_script_enabled INTEGER NOT NULL DEFAULT 0;"
            "ALTER TABLE system_db.policy_table ADD COLUMN post_script_extension VARCHAR NOT NULL DEFAULT '';"
            "ALTER TABLE system_db.policy_table ADD COLUMN script_exec_mode INTEGER NOT NULL DEFAULT 0;");
    });
}

int DBUpdaterV12::updateSystemSchema()
{
    return executeSchema(
        "BEGIN TRANSACTION;"
        "ALTER TABLE system_db.resume_info_table RENAME TO resume_info_table_old;"
        "CREATE TABLE system_db.resume_info_table (keep_resume INTEGER NOT NULL, running_task_id INTEGER NOT NULL, "
        "delta_size TEXT NOT NULL, transfer_size TEXT NOT NULL, image_info_map TEXT NOT NULL);"
        "INSERT INTO system_db.resume_info_table (keep_resume, running_task_id, delta_size, transfer_size, "
        "image_info_map) SELECT 0, running_task_id, "
        "'{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}', "
        "'{\"checkpoint\":0,\"current\":0,\"display\":0,\"resume\":0}', '{ }' FROM system_db.resume_info_table_old;"
        "DROP TABLE system_db.resume_info_table_old;"
        "END TRANSACTION;");
}
