// The SQL texts of the Oracle session, kept in one place.
#pragma once

#include <string>

// Every statement the Oracle SQL session sends; none is composed elsewhere.
namespace oraclecommand {

// These are declarations only, so changing a text recompiles just the source that defines it. A
// std::string at namespace scope may be built at run time during start-up, in no specified order
// against statics of other sources. Read these from code that runs after start-up; the constructor
// of another static object could reach one before it is built.
extern const std::string DATABASE_STATUS;
extern const std::string STATUS;
extern const std::string INSTANCE_TYPE;
// Upper-case names such as this one are also common macro names, and the preprocessor ignores
// namespaces. A header that defined VERSION as a macro before this point would change what is
// declared here.
extern const std::string VERSION;
extern const std::string NAME;
extern const std::string BANNER_NAME;
extern const std::string LOG_MODE;
extern const std::string OPEN_MODE;
extern const std::string LOG_FILES;
extern const std::string STANDBY_LOGS;
extern const std::string DATA_FILES;
extern const std::string TEMP_FILES;
extern const std::string CONTROL_FILES;
extern const std::string DBID;
extern const std::string DB_UNIQUE_NAME;
extern const std::string DB_DOMAIN;
extern const std::string DATABASE_ROLE;
extern const std::string STANDBY_STATUS;
extern const std::string CDB;
extern const std::string PDB;
extern const std::string PDB_OPEN_MODE;
extern const std::string RAC;
extern const std::string ARCHIVE_LOG_GT_REC_ID;
extern const std::string ARCHIVE_LOG_LE_REC_ID;
extern const std::string CONTROL_FILES_FROM_PARAMETER;
extern const std::string BACKUP_STATUS;
extern const std::string BEGIN_BACKUP;
extern const std::string END_BACKUP;
extern const std::string ARCHIVE_LOG_ALL;
extern const std::string ARCHIVE_LOG_CURRENT;
extern const std::string CLOSE_NORMAL;
extern const std::string DISMOUNT;
extern const std::string MOUNT;
extern const std::string OPEN;
extern const std::string MIN_CHECKPOINT_CHANGE;
extern const std::string MIN_REC_ID_AND_STAMP;
extern const std::string GET_PARAMETER;
extern const std::string FAST_RECOVERY_AREA_USAGE;
extern const std::string RECOVER;
extern const std::string RESTRICTED_SESSION;
extern const std::string OPEN_RESETLOGS;
extern const std::string REDO_GROUP;
extern const std::string SWITCH_REDO;
extern const std::string CHECKPOINT;
extern const std::string REDO_LOG_BY_GROUP;
extern const std::string OPEN_ALL_PDBS;
extern const std::string FLASHBACK;
extern const std::string GUARANTEED_POINT;
extern const std::string OFFLINE_TEMPFILE;
extern const std::string CHECK_DATAFILE;
extern const std::string CUR_SESSION;
extern const std::string PIT_RECOVER;
// The spelling is part of the interface: the definition and the uses must match it letter for
// letter, or the build fails.
extern const std::string RECOVER_CACNEL;
extern const std::string DISK_AND_DISK_GROUP;
extern const std::string ASM_DISKGROUP;

// printf-style templates, filled by the SQL runner after their text arguments passed the substitution rules.
namespace replace {

// The conversions in a template must agree with its arguments in number, order and type. The
// format is a run-time string, so the compiler cannot check this; change a template and the call
// that fills it together.
extern const std::string ALTER_PDB;
extern const std::string DELETE_ARCHIVE_LOG;
extern const std::string SPFILE_TO_PFILE;
extern const std::string PFILE_TO_SPFILE;
extern const std::string RENAME_FILE;
extern const std::string SET_CONTROLFILE;
extern const std::string DROP_REDO;
extern const std::string ADD_REDO;
extern const std::string ADD_REDO_WITH_PATH;
extern const std::string FLASHBACK_ON_OFF;
extern const std::string DROP_RESTORE_POINT;
extern const std::string DROP_PDB_RESTORE_POINT;
extern const std::string DROP_TEMPFILE;
extern const std::string ADD_TEMPFILE;
extern const std::string ADD_TEMPFILE_WITH_NAME;
extern const std::string ALTER_SESSION;
extern const std::string RECOVER_LOG;
extern const std::string PIT_RECOVER_TIME;
extern const std::string SET_PARAMETER;
extern const std::string RESET_PARAMETER;
extern const std::string MOUNT_ASM_DG;
extern const std::string DISMOUNT_ASM_DG;

} // namespace replace

// The nested namespace has closed, so these three are reached as oraclecommand::SHUTDOWN and so
// on, outside the group meant for printf-style filling.
extern const std::string SHUTDOWN;
extern const std::string STARTUP;
extern const std::string LOGIN;

} // namespace oraclecommand
