// A backed-up Oracle database as a restore finds it on the host: its files copied into mounted-backup directories,
// a control file copy the fake instance mounts, its password file and archived logs, and the restore request.
#pragma once

#include <ipc.pb.h>

#include <json/value.h>

#include <cstdint>
#include <string>

namespace palisor::testing {

// The database ORCL backed up from recorded paths below `root`/u01/oradata/ORCL: two data files, an offline temp
// file (with a copy), one control file, two redo groups (group 2 current), all data files in backup mode; its password
// file was `oracleHome`/dbs/orapwORCL admitting SYS with kPassword; three archived logs of which the fake instance
// needs all (tell it with needAllLogs). The request restores every file to the same name below `root`/u09.
class BackedUpOracle {
public:
    static constexpr std::uint64_t kDbid = 1111;
    static constexpr const char* kPassword = "Backed-Up-Secret";

    BackedUpOracle(const std::string& root, const std::string& oracleHome);

    // The change to the fake instance's state after which recovery is complete with the last archived log.
    void needAllLogs(Json::Value& state) const;

    const std::string recorded;
    const std::string backup;
    const std::string passwordBackup;
    const std::string logs;
    const std::string target;
    ipc::OracleRecoverDatabaseRequest request;
};

} // namespace palisor::testing
