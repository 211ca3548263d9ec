// Host helpers of the Oracle proxy: sleeps, process users, Oracle file paths and metadata, mounts, ASM scans.
#pragma once

#include <filesystem>
#include <string>
#include <tuple>

namespace KSTUtils {

// Resumed after a signal; zero or less returns at once.
void sleep(int milliseconds);
// Gives the process root's supplementary groups; failures are logged.
void SetRootGroups();
// Drops the whole process to `user`: its own groups, its primary gid, its uid; then checks that root cannot be
// regained. Throws InternalError on any failure.
void changeProcessUser(const std::string& user);
std::string getExePath();
// The "inventory_loc" of the inventory pointer file followed by "/", or an empty string.
std::string getInventoryPrefix(const std::string& path);
// ORACLE_HOME/dbs/orapw<ORACLE_SID>.
std::string getPWDFilePath();
// "owner:group:st_mode", or an empty string (logged) when the file cannot be stat-ed.
std::string getFileMeta(const std::string& path);
// Applies a meta string to a regular file, refusing a symbolic link.
void setFileMeta(const std::string& path, const std::string& meta);
// Gives a restored host file ORACLE_HOME's owner and group and mode 0750; ASM paths are left alone.
void modifyOracleFileMeta(const std::filesystem::path& file);
// (mount directory, path relative to it) from the first matching line of /proc/mounts.
std::tuple<std::string, std::string> getMountAndRelativePath(const std::filesystem::path& path);
// Runs "oracleasm scandisks" and logs its output.
void ASMScan();
std::string getASMString(const std::string& volume);
// Copies src over dst (replacing a link planted at dst, never following it) with src's owner, group and mode.
void copy_file_with_preserve(const std::string& src, const std::string& dst);

} // namespace KSTUtils
