// Names and fixed paths shared by the service's database units and the Oracle proxy.
#pragma once

#include <kst-utils/cmd-runner.h>

namespace ZELMKSTB {

inline constexpr const char* KEY_SQL_SERVER = "SQL_Server";
inline constexpr const char* KEY_ORACLE_SERVER = "Oracle_Server";
inline constexpr const char* TEST_EXCEPTION_FILE = "/tmp/db_test_file";

} // namespace ZELMKSTB

inline constexpr const char* PFILE_CONTROL_FILE_KEY = "control_files";
// The environment variable through which the service tells the proxy its source type.
inline constexpr const char* KRN_SOURCE_TYPE = "KRN_SOURCE_TYPE";
inline constexpr const char* ORACLE_TABLE_PATH = "/etc/oratab";
inline constexpr const char* ACHIVED_LOG_INFO_PATH = "/tmp/KSR/info/archive_log_info";
inline constexpr const char* BACKUP_INFO_PATH = "/tmp/KSR/info/backup_info";
// Below the inventory directory that ORA_INST names.
inline constexpr const char* ORACLE_INVENTORY_PATH = "ContentsXML/inventory.xml";
inline constexpr const char* ORA_INST = "/etc/oraInst.loc";
inline constexpr const char* TMP_ORAPWD_FILE_PATH = "/tmp/KRN_ORAPWD_FILE";
inline constexpr const char* RECOVERY_TMP_MOUNT_PATH = "/tmp/KRN_MNT";
