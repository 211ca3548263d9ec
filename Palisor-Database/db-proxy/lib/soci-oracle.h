#pragma once

#include "soci-sql-runner.h"

#include <kst-utils/abort-flag.h>

#include <ipc.pb.h>
#include <oracle.pb.h>

#include <google/protobuf/repeated_field.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace dbproxy {

// The restore's parameter file: the recovery step writes it, SPFileToPFile has Oracle write it.
inline constexpr const char* kRestorePfilePath = "/tmp/KRN_restore_pfile.restore";
// The name of the parameter file GET_META has Oracle write, in a directory of the instance owner's own.
inline constexpr const char* kPfileName = "KRN_restore_pfile.restore";

// Parameter names read and set with GET_PARAMETER and SET_PARAMETER.
inline constexpr const char* DB_CREATE_FILE_DEST = "db_create_file_dest";
inline constexpr const char* DB_RECOVERY_FILE_DEST = "db_recovery_file_dest";
inline constexpr const char* DB_RECOVERY_FILE_DEST_SIZE = "db_recovery_file_dest_size";

// A guaranteed restore point; pdb_name is empty for a point of the whole database.
struct GRP {
    std::string name;
    std::string pdb_name;
};

struct OfflineTmpFile {
    std::string name;
    std::string pdb_name;
    std::uint64_t size = 0;
};

// A data file that is not online, with the status Oracle reports.
struct DataFileStatus {
    std::string name;
    std::string status;
};

// The proxy's typed view of one Oracle instance: named statements in, protocol messages out. Created per request
// (or per recovery) from the request's credentials and used by one thread.
class OracleSoci {
public:
    template <typename T> using Repeated = google::protobuf::RepeatedPtrField<T>;

    OracleSoci(const ipc::AuthInfo& auth_info, KSTUtils::abort_t& abort_flag, bool connect);
    ~OracleSoci();
    OracleSoci(const OracleSoci&) = delete;
    OracleSoci& operator=(const OracleSoci&) = delete;

    void connect(std::string mode);
    void disconnect() { m_runner.disconnect(); }
    bool isConnected() const { return m_runner.isConnected(); }
    void setAuthInfo(const ipc::AuthInfo& auth_info) { m_auth_info = auth_info; }
    void resetConnection() { connect("sysdba"); }

    // Instance metadata, files, PDBs and ASM.
    oracle::DBStatus_Enum getDatabaseStatus();
    oracle::Status_Enum getStatus();
    oracle::InstanceType_Enum getInstanceType();
    std::string getVersion();
    oracle::DBName getName();
    oracle::LogMode_Enum getLogMode();
    oracle::OpenMode_Enum getOpenMode();
    Repeated<oracle::DBFile> getLogFiles();
    Repeated<oracle::DBFile> getStandByLogs();
    Repeated<oracle::DBFile> getDataFiles();
    Repeated<oracle::DBFile> getTempFiles();
    Repeated<oracle::DBFile> getControlFiles();
    std::vector<std::string> getControlFilesFromParameter();
    // Has Oracle write the parameter file to `path`, in a directory only the instance's owner (the owner of
    // ORACLE_HOME) may enter (an OwnerScratchDir), and returns its text; only a regular file of that owner is read.
    std::string getPFileContent(const std::string& path);
    std::string getDBUniqueName();
    std::string getDBDomain();
    bool isDataGaurd();
    bool isCDB();
    bool isRAC();
    Repeated<oracle::PDB> getPDB();
    oracle::PDBOpenMode_Enum getPDBOpenMode(const std::string& name);
    std::string getCurrentSession();
    bool isOMF();
    std::string getOMF();
    Repeated<oracle::ASMGroup> getASMDiskInfo();
    std::set<std::string> getASMDG();
    void mountASMGD(const std::string& key);
    void disMountASMGD(const std::string& key);

    // Backup mode and archived logs.
    bool isBackupMode();
    void beginBackup();
    void endBackup();
    std::uint64_t getDBID();
    std::pair<std::uint64_t, std::string> getMinCheckpointChange();
    std::pair<std::uint64_t, std::uint64_t> getMinRecidAndStamp();
    void archiveLogAll();
    void archiveLogCurrent();
    Repeated<oracle::ArchiveInfo> getArchiveLogInfo(std::uint64_t rec_id, bool gt);
    void backupLog(oracle::Instance& instance);
    void deleteArchivedLog(const Repeated<oracle::ArchiveInfo>& infos);

    // Instance control and recovery.
    void shutdownImmediate();
    void shutdownAbort();
    void startupNomount(std::string pfile_path);
    void alterMount();
    void alterOpen();
    void openResetlogs();
    void RestrictedSession();
    void recover();
    void PITRecoverStart();
    void PITRecoverTimeStart(const std::string& time);
    void PITRecoverEnd();
    void appendArchiveLog(const std::string& name);
    void SPFileToPFile(const std::string& path);
    void PFileToSPFile(const std::string& path);
    void renameFile(const std::string& old_path, const std::string& new_path);
    void setControlfile(const std::vector<std::string>& control_files);
    Repeated<oracle::RedoGroup> getRedoGroup();
    std::vector<std::string> getRedoByGroup(int group);
    void dropRedoGroup(std::uint64_t group_number);
    void addRedoGroup(std::uint64_t group_number, std::uint64_t size, const std::vector<std::string>& file_paths);
    void switchRedo();
    void checkpoint();
    void openAllPDBs();
    void adjustPDB(const std::string& name, const std::string& open_mode);
    void alterSession(const std::string& name);
    bool flashback();
    void flashback(bool on_flashback);
    std::vector<GRP> getGuaranteeRestorePoint();
    void dropGuaranteeRestorePoint(const std::string& name, std::string pdb_name);
    std::vector<OfflineTmpFile> getOfflineTempFile();
    void dropTempFile(const std::string& name);
    void AddTempFile(std::uint64_t size, std::string name);
    std::vector<DataFileStatus> checkDataFile();
    void setParameter(std::string key, std::string val, bool key_quotes, bool val_quotes);
    void resetParameter(const std::string& key);

private:
    std::string readText(const std::string& sql);
    Repeated<oracle::DBFile> readFiles(const std::string& sql);

    ipc::AuthInfo m_auth_info;
    SqlRunner m_runner;
};

} // namespace dbproxy
