#include "palisor/testing/fake_oracle.h"

#include <pwd.h>
#include <unistd.h>

namespace palisor::testing {
namespace {

Json::Value file(const std::string& name, Json::UInt64 bytes)
{
    Json::Value value;
    value["name"] = name;
    value["bytes"] = bytes;
    return value;
}

Json::Value dataFile(const std::string& name, Json::UInt64 checkpoint, const std::string& time)
{
    Json::Value value = file(name, 104857600);
    value["status"] = "ONLINE";
    value["backup"] = "NOT ACTIVE";
    value["fuzzy"] = "NO";
    value["checkpoint_change"] = checkpoint;
    value["checkpoint_time"] = time;
    return value;
}

} // namespace

Json::Value fakeRedoGroup(Json::UInt64 number, const std::string& status, const std::string& member)
{
    Json::Value group;
    group["group"] = number;
    group["bytes"] = 52428800;
    group["status"] = status;
    group["members"].append(member);
    return group;
}

Json::Value sampleInstanceState(const std::string& status, const std::string& dataDir)
{
    Json::Value state;
    state["status"] = status;
    state["database_status"] = "ACTIVE";
    state["version"] = "19.0.0.0.0";
    state["banner"].append("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
    state["banner"].append(
        "Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production\nVersion 19.3.0.0.0");
    state["banner"].append("Oracle Database 19c Enterprise Edition Release 19.0.0.0.0 - Production");
    state["banner"].append("0");
    state["name"] = "ORCL";
    state["dbid"] = 1623456789;
    state["role"] = "PRIMARY";
    state["standby_destinations"] = Json::arrayValue;
    state["log_mode"] = "ARCHIVELOG";
    state["open_mode"] = status == "OPEN" ? "READ WRITE" : "MOUNTED";
    state["cdb"] = "NO";
    state["pdbs"] = Json::arrayValue;
    state["flashback_on"] = "NO";
    state["db_unique_name"] = "ORCL";
    state["db_domain"] = Json::nullValue;
    state["parameters"]["instance_type"] = "RDBMS";
    state["parameters"]["cluster_database"] = "FALSE";
    state["parameters"]["control_files"] = dataDir + "/control01.ctl, " + dataDir + "/control02.ctl";
    state["parameters"]["db_create_file_dest"] = Json::nullValue;
    state["spfile_parameters"]["db_name"] = "'ORCL'";
    state["spfile_parameters"]["control_files"] = "'" + dataDir + "/control01.ctl','" + dataDir + "/control02.ctl'";
    state["data_files"].append(dataFile(dataDir + "/system01.dbf", 2100000, "2026-12-18:09:00:00"));
    state["data_files"].append(dataFile(dataDir + "/users01.dbf", 2100050, "2026-12-18:09:05:00"));
    state["temp_files"].append(file(dataDir + "/temp01.dbf", 33554432));
    state["temp_files"][0]["create_bytes"] = 33554432;
    state["temp_files"][0]["status"] = "ONLINE";
    for (const char* name : {"control01.ctl", "control02.ctl"}) {
        Json::Value control;
        control["name"] = dataDir + "/" + name;
        control["block_size"] = 16384;
        control["blocks"] = 646;
        state["control_files"].append(control);
    }
    state["redo_groups"].append(fakeRedoGroup(1, "INACTIVE", dataDir + "/redo01.log"));
    state["redo_groups"].append(fakeRedoGroup(2, "CURRENT", dataDir + "/redo02.log"));
    state["redo_groups"].append(fakeRedoGroup(3, "INACTIVE", dataDir + "/redo03.log"));
    state["standby_logs"] = Json::arrayValue;
    state["archived_logs"] = Json::arrayValue;
    state["archive_dest"] = dataDir;
    state["current_sequence"] = 1;
    state["current_change"] = 2100000;
    state["resetlogs_change"] = 1;
    state["full_online_logs"] = 0;
    state["restore_points"] = Json::arrayValue;
    state["asm_disks"] = Json::arrayValue;
    state["asm_diskgroups"] = Json::arrayValue;
    state["dba_users"].append(::getpwuid(::geteuid())->pw_name);
    state["accounts"]["system"] = "manager";
    return state;
}

} // namespace palisor::testing
