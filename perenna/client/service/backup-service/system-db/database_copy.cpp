#include "perenna-backup-service/system-db/database_copy.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "orvik/exception/exception"
#include "orvik/scoped_resource/scoped_database.h"
#include "perenna-client/base/component_log.h"
#include "system-db/private_file.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kSourceBusyTimeoutMs = 5000;

} // namespace

bool copyDatabase(sqlite3* from, const std::string& name, const std::string& target)
{
    if (!preparePrivateFile(target)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create the copy of %s, errno %d", name.c_str(), errno);
        return false;
    }
    // A copy of the moment, packed into an archive right after: NORMAL, its commits are no commit point of ours.
    std::unique_ptr<orvik::ScopedDb> to;
    try {
        to = orvik::openDurableDb(orvik::Path(target), orvik::Durability::Normal, 0, SQLITE_OPEN_NOFOLLOW);
    } catch (const orvik::exception::Exception&) {
    }
    bool copied = false;
    if (to != nullptr) {
        sqlite3_backup* backup = sqlite3_backup_init(to->get(), "main", from, "main");
        if (backup != nullptr) {
            copied = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
            sqlite3_backup_finish(backup);
        }
    }
    if (!copied) {
        PERENNA_LOG_ERROR(kComponent, "Failed to copy database %s: %s", name.c_str(),
                          to != nullptr ? to->errmsg() : "cannot open");
    }
    return copied;
}

bool copyDatabase(const std::string& source, const std::string& target)
{
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to stat file: %s", source.c_str());
        return false;
    }
    // Only read: opened read-only, never through a link, through the durable file layer like every file of ours.
    std::unique_ptr<orvik::ScopedDb> from;
    try {
        from = std::make_unique<orvik::ScopedDb>(orvik::Path(source), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW,
                                                 kSourceBusyTimeoutMs, orvik::durableVfs());
    } catch (const orvik::exception::Exception&) {
        PERENNA_LOG_ERROR(kComponent, "Failed to copy database %s: cannot open", source.c_str());
        return false;
    }
    return copyDatabase(from->get(), source, target);
}
