/*
 * Migrates the system and log databases on working copies and then puts the copies in place of the
 * live files. updateDatabases() opens the log, writes the status word and calls migrate(), which
 * copies both databases, runs the updater chain on the copies and installs them by rename. A
 * failure before the installation leaves the live files in place, and the copies are deleted. The
 * keep flags carry a failed installation back to the cleanup, which then spares that copy. Many
 * failures are reported through errno, so its value has to survive until it is logged.
 */
#include "updater/database_update.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <agent-backup-utils/utils/paths.h>

#include <cerrno>
#include <exception>
#include <memory>

#include "orvik/exception/exception"
#include "orvik/os/unix_io.h"
#include "orvik/scoped_resource/scoped_database.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "system-db/log_db.h"
#include "system-db/private_file.h"
#include "updater/db_updater_framework.h"
#include "updater/ksr/db_updaters.h"
#include "updater/updater_log.h"

namespace {

// Five minutes, for the live databases as well as the copies.
constexpr int kBusyTimeoutMs = 300000;
// SQLite uses "-shm" and "-wal" in write-ahead-log mode and "-journal" in rollback-journal mode; a
// database may have been left in either.
constexpr const char* kSideFiles[] = {"-shm", "-wal", "-journal"};

using Connection = std::unique_ptr<orvik::ScopedDb>;

// Unknown is kept apart from Missing because a missing system database counts as a first start and
// ends in success; a failed check must not be taken for that.
enum class Existence { Present, Missing, Unknown };

// `access` F_OK; an error other than ENOENT is logged.
Existence exists(const std::string& path)
{
    if (::access(path.c_str(), F_OK) == 0) {
        return Existence::Present;
    }
    if (errno == ENOENT) {
        return Existence::Missing;
    }
    UPDATER_LOG_ERROR("access path '%s' fail, errno %d", path.c_str(), errno);
    return Existence::Unknown;
}

// A live database, only read and checkpointed: never created, its journal mode left as it is.
bool openSource(const std::string& path, Connection& connection)
{
    try {
        connection = std::make_unique<orvik::ScopedDb>(orvik::Path(path), SQLITE_OPEN_READWRITE, kBusyTimeoutMs,
                                                       orvik::durableVfs());
    } catch (const orvik::exception::Exception&) {
        return false;
    }
    return true;
}

// A working copy (its file made beforehand), in rollback-journal mode. NORMAL is enough: the install syncs each copy
// before it renames it into place, and that rename is the commit point.
bool openCopy(const std::string& path, Connection& connection)
{
    try {
        connection = orvik::openDurableDb(orvik::Path(path), orvik::Durability::Normal, kBusyTimeoutMs);
    } catch (const orvik::exception::Exception&) {
        return false;
    }
    return true;
}

// One consistent copy: the source's write-ahead log is checkpointed into it first, so the live file alone holds
// every committed row once its side files are removed at install; a hot journal is rolled back by the first read.
bool copyDatabase(const std::string& source, const std::string& copy)
{
    Connection from;
    Connection to;
    // Evaluated from left to right: the copy's file is made only after the source was opened and
    // its log fully checkpointed. A checkpoint that cannot finish, for example because of another
    // connection, fails the whole copy.
    if (!openSource(source, from) ||
        sqlite3_wal_checkpoint_v2(from->get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK ||
        !preparePrivateFile(copy) || !openCopy(copy, to)) {
        return false;
    }
    sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from->get(), "main");
    if (backup == nullptr) {
        return false;
    }
    // A page count of -1 copies all pages in a single step.
    const int stepped = sqlite3_backup_step(backup, -1);
    // The backup has to be finished even after a failed step, to release it. Both results matter:
    // finish returns SQLITE_OK after a step that merely found the database busy, and only
    // SQLITE_DONE proves that every page was copied.
    if (sqlite3_backup_finish(backup) != SQLITE_OK || stepped != SQLITE_DONE) {
        return false;
    }
    // The first connection is closed before the copy is opened again to change its journal mode.
    to.reset();
    // A write-ahead-log source gives a copy marked as such; the copy must be one file with no side files, which the
    // reopen in rollback-journal mode makes it.
    Connection mode;
    return openCopy(copy, mode);
}

// An empty log database at version 1 in place of a missing one.
bool createLogDatabase(const std::string& copy)
{
    Connection connection;
    return preparePrivateFile(copy) && openCopy(copy, connection) &&
           LogDB::createSchema(connection->get()) == SQLITE_OK;
}

bool syncPath(const std::string& path, int flags)
{
    try {
        // The temporary descriptor lives just for this statement. O_DIRECTORY as flag syncs a
        // directory's entries, 0 a file's content.
        orvik::ScopedFd(orvik::Path(path), O_RDONLY | flags).fsync();
        return true;
    } catch (const std::exception&) {
        UPDATER_LOG_ERROR("Failed to sync '%s', errno %d", path.c_str(), errno);
        return false;
    }
}

int runApplianceChain(const std::string& dataDir, const std::string& systemCopy, const std::string& logCopy)
{
    DBUpdaterFramework chain;
    chain.addUpdater(new KSR::DBUpdaterV1(dataDir, systemCopy, logCopy));
    chain.addUpdater(new KSR::DBUpdaterV2(dataDir, systemCopy, logCopy));
    chain.addUpdater(new KSR::DBUpdaterV3(dataDir, systemCopy, logCopy));
    chain.addUpdater(new KSR::DBUpdaterV4(dataDir, systemCopy, logCopy));
    return chain.run();
}

// The paths of one run. Each copy is its live file's path plus ".bak", so both lie in the same
// directory and a rename replaces the live file in one step.
struct Files {
    std::string dataDir;
    std::string systemDb;
    std::string systemCopy;
    std::string logDb;
    std::string logCopy;
};

// Copies, migrates and installs. A copy whose install failed may hold the only migrated state: it stays.
int migrate(const Files& files, bool& keepSystemCopy, bool& keepLogCopy)
{
    if (backupDatabase(files.systemDb, files.systemCopy) != 0) {
        UPDATER_LOG_ERROR("Failed to backup system db '%s', %X", files.systemDb.c_str(), errno);
        return -1;
    }
    const Existence log = exists(files.logDb);
    if (log == Existence::Missing) {
        // Leftovers of an earlier run go first, so the new empty database does not meet an old
        // copy or its journal.
        removeSqliteSideFiles(files.logCopy);
        UPDATER_LOG_WARNING("Log database '%s' is missing, an empty one at version 1 takes its place",
                            files.logDb.c_str());
        if (!createLogDatabase(files.logCopy)) {
            UPDATER_LOG_ERROR("Failed to backup log db '%s', %X", files.logDb.c_str(), errno);
            return -1;
        }
    } else if (log == Existence::Unknown || backupDatabase(files.logDb, files.logCopy) != 0) {
        UPDATER_LOG_ERROR("Failed to backup log db '%s', %X", files.logDb.c_str(), errno);
        return -1;
    }
    // The updaters get the paths of the copies; the live files are replaced only after the whole
    // chain has returned 0.
    const int chain = runApplianceChain(files.dataDir, files.systemCopy, files.logCopy);
    if (chain == -3) {
        UPDATER_LOG_ERROR("Failed to upgrade datase: internal error");
        return -1;
    }
    if (chain == -2) {
        UPDATER_LOG_ERROR("Failed to upgrade datase: version mismatch");
        return -1;
    }
    if (chain != 0) {
        return -1;
    }
    // Both installations are tried even if the first fails, so one database may be migrated while
    // the other is still old. The result is then -1 and the copy that was not installed is kept.
    keepSystemCopy = restoreDatabaseBackup(files.systemCopy, files.systemDb) != 0;
    keepLogCopy = restoreDatabaseBackup(files.logCopy, files.logDb) != 0;
    // The renames are durable before the service opens the databases.
    const bool synced = syncPath(files.dataDir, O_DIRECTORY);
    // A failed directory sync also gives -1, although both databases may already be in place; no
    // copy is kept for that reason alone.
    return keepSystemCopy || keepLogCopy || !synced ? -1 : 0;
}

} // namespace

void writeServiceStatus(const std::string& directory, const std::string& word)
{
    try {
        const orvik::ScopedFd status =
            orvik::ScopedFd::ownRegularFile(orvik::Path(directory + "/service-status"), O_WRONLY | O_TRUNC, 0644);
        status.write(word.data(), word.size());
    } catch (const std::exception& e) {
        // A status that cannot be written is only logged and does not stop the update.
        UPDATER_LOG_ERROR("Failed to write the service status '%s': %s", word.c_str(), e.what());
    }
}

void removeSqliteSideFiles(const std::string& path)
{
    // The file at the path itself is removed too, not just its side files. Results are ignored,
    // since some of these files normally do not exist.
    orvik::os::unlink(path.c_str());
    for (const char* side : kSideFiles) {
        orvik::os::unlink((path + side).c_str());
    }
}

void removeStaleDatabase(const std::string& path)
{
    // Only a certain absence skips the removal; when the check itself fails, the unlink is still
    // tried.
    if (exists(path) == Existence::Missing) {
        return;
    }
    UPDATER_LOG_WARNING("Last time service may exit abnormally, remove origin db file '%s'", path.c_str());
    orvik::os::unlink(path.c_str());
}

int renameFile(const std::string& from, const std::string& to)
{
    switch (exists(from)) {
    case Existence::Missing:
        // A missing source counts as done, which lets restoreDatabaseBackup() go through the side
        // files without knowing which ones exist.
        return 0;
    case Existence::Unknown:
        return -1;
    case Existence::Present:
        break;
    }
    if (orvik::os::rename(from.c_str(), to.c_str()) < 0) {
        UPDATER_LOG_ERROR("Failed to rename '%s' -> '%s' (%x)", from.c_str(), to.c_str(), errno);
        return -1;
    }
    return 0;
}

int backupDatabase(const std::string& source, const std::string& copy)
{
    // An old copy is removed even if the source turns out to be missing, so it cannot pass for a
    // copy made in this run.
    removeSqliteSideFiles(copy);
    switch (exists(source)) {
    case Existence::Missing:
        return 0;
    case Existence::Unknown:
        return -1;
    case Existence::Present:
        break;
    }
    if (!copyDatabase(source, copy)) {
        // Logging and unlinking may change errno, and migrate() still prints it after this
        // returns.
        const int error = errno;
        UPDATER_LOG_ERROR("Failed to backup file '%s' -> '%s'", source.c_str(), copy.c_str());
        removeSqliteSideFiles(copy);
        errno = error;
        return -1;
    }
    return 0;
}

int restoreDatabaseBackup(const std::string& copy, const std::string& database)
{
    // The content must be on disk before the rename; otherwise a power loss could leave the
    // database's name on an incomplete file.
    if (!syncPath(copy, 0)) {
        return -1;
    }
    // Side files of the old database must be gone before the new file takes its name: SQLite could
    // apply a leftover "-wal" or "-journal" to a database it does not belong to.
    for (const char* side : kSideFiles) {
        removeStaleDatabase(database + side);
    }
    if (renameFile(copy, database) != 0) {
        return -1;
    }
    // The copy is in rollback-journal mode and normally has no side files; one that exists moves
    // along with it.
    for (const char* side : kSideFiles) {
        if (renameFile(copy + side, database + side) != 0) {
            return -1;
        }
    }
    return 0;
}

int updateDatabases()
{
    const auto& paths = agentbackuputils::Paths::getInstance();
    const std::string installDir = paths.getAppFolderPath();
    Files files;
    files.dataDir = paths.getWorkingSpacePath();
    files.systemDb = files.dataDir + "/system-db.sqlite";
    files.systemCopy = files.systemDb + ".bak";
    files.logDb = files.dataDir + "/log-db.sqlite";
    files.logCopy = files.logDb + ".bak";
    const std::string logFile = files.dataDir + "/log/db-updater-log.txt";
    std::string levelFile = files.dataDir + "/service.debug";
    // A level file in the data directory takes precedence over the one in the install folder.
    if (::access(levelFile.c_str(), F_OK) != 0) {
        levelFile = installDir + "/service.debug";
    }

    // Without a log nothing is attempted: this returns before the status word or a database is
    // touched.
    if (Logger::Initialize(Logger::FILE_LOGGER, logFile, levelFile, "", 10, Logger::ThreadSafe, kUpdaterLog) < 0) {
        return -1;
    }
    UPDATER_LOG_INFO("Initialize updater log at '%s' '%s'", logFile.c_str(), levelFile.c_str());
    writeServiceStatus(files.dataDir, "updating");

    // Remains -1 if the system database's existence cannot be determined.
    int result = -1;
    bool keepSystemCopy = false;
    bool keepLogCopy = false;
    switch (exists(files.systemDb)) {
    case Existence::Missing:
        result = 0; // a first start: the databases are created at their current versions
        break;
    case Existence::Unknown:
        break;
    case Existence::Present:
        result = migrate(files, keepSystemCopy, keepLogCopy);
        break;
    }

    // An installed copy has been renamed away, so this finds just the copies of a run that failed
    // before installing. A copy marked to be kept is passed over.
    for (const auto& [copy, keep] : {std::pair{files.systemCopy, keepSystemCopy}, {files.logCopy, keepLogCopy}}) {
        if (!keep && exists(copy) == Existence::Present) {
            removeSqliteSideFiles(copy);
        }
    }
    // Written while the log is still open, because a failed write is reported through it.
    writeServiceStatus(files.dataDir, result == 0 ? "running" : "update_error");
    Logger::Destroy(kUpdaterLog);
    return result;
}
