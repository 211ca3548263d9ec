// The database update at service start: both databases are migrated on working copies, which replace the live
// files only when every step passed. The live files are only read (SQLite may replay a crashed transaction into
// them first), so a failed update leaves them as they were.
#pragma once

#include <string>

// 0 on success (also with nothing to migrate), -1 on failure. The status word of D/service-status tells which.
int updateDatabases();

// The word is the file's whole content (never written through a link or into another user's file); a failure is
// logged, not reported.
void writeServiceStatus(const std::string& directory, const std::string& word);
// Replaces any old copy by one consistent file made with SQLite's online backup from a connection to the source
// (crashed transactions replayed first), created 0600 and in rollback-journal mode. A missing source is no
// failure: nothing is copied.
int backupDatabase(const std::string& source, const std::string& copy);
// Syncs the copy, removes the live side files, then renames the copy and its side files into place.
int restoreDatabaseBackup(const std::string& copy, const std::string& database);
// The file itself, then its "-shm", "-wal" and "-journal" side files; results ignored.
void removeSqliteSideFiles(const std::string& path);
// A side file of the live database left by a service that did not close it; logged and removed.
void removeStaleDatabase(const std::string& path);
// Renames when the source exists: 0, or -1.
int renameFile(const std::string& from, const std::string& to);
