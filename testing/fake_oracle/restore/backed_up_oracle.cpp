#include "palisor/testing/backed_up_oracle.h"

#include "palisor/testing/fake_oracle.h"

#include <json/writer.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

namespace palisor::testing {
namespace {

namespace fs = std::filesystem;

Json::Value listedFile(const std::string& name, const char* status)
{
    Json::Value file;
    file["name"] = name;
    file["bytes"] = 8192;
    file["create_bytes"] = 4096;
    file["status"] = status;
    file["backup"] = "ACTIVE";
    return file;
}

} // namespace

BackedUpOracle::BackedUpOracle(const std::string& root, const std::string& oracleHome)
    : recorded(root + "/u01/oradata/ORCL"), backup(root + "/mnt/bk1"), passwordBackup(root + "/mnt/bk2"),
      logs(root + "/mnt/logs"), target(root + "/u09")
{
    for (const std::string& dir : {recorded, backup + "/ORCL", passwordBackup, logs, target}) {
        fs::create_directories(dir);
    }
    oracle::Instance& instance = *request.mutable_instance();
    instance.set_sid("ORCL");
    auto& paths = *request.mutable_path_map();
    const auto restoredAtTarget = [&](const std::string& name) {
        paths[recorded + "/" + name] = target + "/" + name;
        return recorded + "/" + name;
    };
    Json::Value database;
    database["dbid"] = Json::UInt64{kDbid};
    for (const char* name : {"system01.dbf", "users01.dbf"}) {
        std::ofstream(backup + "/ORCL/" + name) << "copy of " << name;
        instance.add_data_file()->set_path(restoredAtTarget(name));
        database["data_files"].append(listedFile(recorded + "/" + name, "ONLINE"));
    }
    std::ofstream(backup + "/ORCL/temp01.dbf") << "copy of temp01.dbf";
    instance.add_temp_file()->set_path(restoredAtTarget("temp01.dbf"));
    database["temp_files"].append(listedFile(recorded + "/temp01.dbf", "OFFLINE"));
    for (Json::UInt64 group : {1, 2}) {
        const std::string name = "redo0" + std::to_string(group) + ".log";
        std::ofstream(backup + "/ORCL/" + name) << "redo copy";
        instance.add_redo_log()->set_path(restoredAtTarget(name));
        database["redo_groups"].append(
            fakeRedoGroup(group, group == 2 ? "CURRENT" : "INACTIVE", recorded + "/" + name));
    }
    database["flashback_on"] = "NO";
    database["restore_points"] = Json::arrayValue;
    Json::Value control;
    control["database"] = database;
    std::ofstream(backup + "/ORCL/control01.ctl") << Json::writeString(Json::StreamWriterBuilder(), control);
    instance.add_control_file()->set_path(restoredAtTarget("control01.ctl"));
    instance.set_pfile_content("*.control_files='" + recorded + "/control01.ctl'\n*.db_name='ORCL'\n");
    instance.set_pfile_meta("root:root:" + std::to_string(S_IFREG | 0640));

    for (int sequence = 1; sequence <= 3; ++sequence) {
        const std::string name = logs + "/arch_1_" + std::to_string(sequence) + ".arc";
        std::ofstream(name) << "archived redo " << sequence;
        request.add_archive_infos()->set_name(name);
    }
    (*request.mutable_mount_map())[recorded] = backup + "/ORCL";
    (*request.mutable_mount_map())[oracleHome + "/dbs"] = passwordBackup;
    std::ofstream(passwordBackup + "/orapwORCL") << fakePasswordFile(kPassword);
    fs::permissions(passwordBackup + "/orapwORCL", fs::perms(0640));
}

void BackedUpOracle::needAllLogs(Json::Value& state) const
{
    state["last_needed_log"] = request.archive_infos(request.archive_infos_size() - 1).name();
}

} // namespace palisor::testing
