#pragma once

#include "kept-file.h"
#include "path-manager.h"

#include "soci-oracle.h"

#include <kst-utils/abort-flag.h>

#include <ipc.pb.h>
#include <oracle.pb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stack>
#include <string>

namespace oraclerecover {

extern const std::string PFILE_CONTROL_FILE_KEY;
extern const std::string DB_CREATE_FILE_DEST;
extern const std::string DB_RECOVERY_FILE_DEST;
extern const std::string DB_RECOVERY_FILE_DEST_SIZE;
extern const std::string TMP_ORAPWD_FILE_PATH;

// Facts that restore steps leave for later steps.
struct StatInfo {
    bool is_flashback = false;
    std::string root_session;
    // What orapwd and nid read at their prompts: the password followed by a line feed.
    std::string tmp_password;
    std::string omf_str;
    uint64_t db_recovery_file_dest_size = 0;
};

// One restore of a backed-up database onto this host's instance, as steps called in a fixed order. Destruction runs
// the clean-up actions, last registered first.
class RecoverStep {
public:
    using ArchiveInfos = google::protobuf::RepeatedPtrField<oracle::ArchiveInfo>;
    using ProtoMap = google::protobuf::Map<std::string, std::string>;

    RecoverStep(ipc::AuthInfo& auth_info, const ProtoMap& mount_map, const ProtoMap& path_map,
                oracle::Instance& instance, ArchiveInfos& archive_infos, const std::string& until_time,
                KSTUtils::abort_t& abort);
    ~RecoverStep();
    RecoverStep(const RecoverStep&) = delete;
    RecoverStep& operator=(const RecoverStep&) = delete;

    void prepareRecover();
    void dropDatabase();
    void startupWithBackupPFile();
    void dropFlashBack();
    void restoreDataFile();
    void createSPFile();
    void PITRecover();
    void prepareOpen();
    void restoreControlfile();
    void openDatabase();
    void checkDBFile();
    void regenDBID();
    void ReCreateRedoGroup();
    void finalHandle();

    const StatInfo& statInfo() const { return _stat_info; }
    OraclePathManager& paths() { return _path; }

private:
    void writeTmpPFile();
    void setTmpPassword();
    void connectAndShutdown();
    // Shuts the instance down once more when the first shut-down fails with an Oracle error.
    void shutdownTwice();
    void restartAndOpen();
    void runNid();
    // Adds a temporary group when only two exist, so that one of them can always be dropped; returns its number or 0.
    std::uint64_t addTemporaryRedoGroup(const google::protobuf::RepeatedPtrField<oracle::RedoGroup>& groups);
    void dropTemporaryRedoGroup(std::uint64_t number);
    void recreateRedoGroup(const oracle::RedoGroup& group, const OracleMap& redo_map);
    bool registeredWithSrvctl(const std::string& oracle_home);

    ipc::AuthInfo& _auth_info;
    OraclePathManager _path;
    oracle::Instance& _instance;
    dbproxy::OracleSoci _soci;
    ArchiveInfos& _archive_infos;
    std::string _until_time;
    StatInfo _stat_info;
    std::unique_ptr<KeptFile> _host_password_file;
    std::string _tmp_redo_member;
    std::stack<std::function<void()>> _cleanFn;
};

} // namespace oraclerecover
