#include "system-db/database_copy.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include "perenna-client/base/component_log.h"
#include "system-db/private_file.h"

namespace {

constexpr const char* kComponent = "default_component";

} // namespace

bool copyDatabase(sqlite3* from, const std::string& name, const std::string& target)
{
    if (!preparePrivateFile(target)) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create the copy of %s, errno %d", name.c_str(), errno);
        return false;
    }
    sqlite3* to = nullptr;
    bool copied = false;
    if (sqlite3_open_v2(target.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) == SQLITE_OK) {
        sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
        if (backup != nullptr) {
            copied = sqlite3_backup_step(backup, -1) == SQLITE_DONE;
            sqlite3_backup_finish(backup);
        }
    }
    if (!copied) {
        PERENNA_LOG_ERROR(kComponent, "Failed to copy database %s: %s", name.c_str(),
                          to != nullptr ? sqlite3_errmsg(to) : "cannot open");
    }
    sqlite3_close(to);
    return copied;
}

bool copyDatabase(const std::string& source, const std::string& target)
{
    struct stat status {};
    if (::stat(source.c_str(), &status) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to stat file: %s", source.c_str());
        return false;
    }
    sqlite3* from = nullptr;
    if (sqlite3_open_v2(source.c_str(), &from, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) != SQLITE_OK) {
        PERENNA_LOG_ERROR(kComponent, "Failed to copy database %s: cannot open", source.c_str());
        sqlite3_close(from);
        return false;
    }
    sqlite3_busy_timeout(from, 5000);
    const bool copied = copyDatabase(from, source, target);
    sqlite3_close(from);
    return copied;
}
