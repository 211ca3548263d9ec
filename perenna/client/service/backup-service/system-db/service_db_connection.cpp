#include "system-db/service_db_connection.h"

#include <cerrno>
#include <cstring>

#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "system-db/private_file.h"

namespace {

constexpr int kBusyTimeoutMs = 300000;

} // namespace

int openServiceDb(const ServiceDbKind& kind, const std::string& path, std::unique_ptr<orvik::ScopedDb>& connection,
                  sqlite3*& db, std::string& openPath)
{
    if (db != nullptr) {
        ORVIK_LOG_INFO("%s has been initialized (no-op)", kind.name);
        return 0;
    }
    if (!preparePrivateFile(path)) {
        ORVIK_LOG_ERROR("%s: Failed to open database at '%s'. [%d] %s", kind.name, path.c_str(), errno,
                        std::strerror(errno));
        return -1;
    }
    std::unique_ptr<orvik::ScopedDb> opened;
    try {
        opened = orvik::openDurableDb(orvik::Path(path), kind.durability, kBusyTimeoutMs);
    } catch (const orvik::exception::Exception& error) {
        ORVIK_LOG_ERROR("%s: Failed to open database at '%s'. [%d] %s", kind.name, path.c_str(), error.getErrorCode(),
                        error.what());
        return -1;
    }
    const int rc = kind.createSchema(opened->get());
    if (rc != SQLITE_OK) {
        ORVIK_LOG_ERROR("%s: Failed to initialize database at '%s'. [%d] %s", kind.name, path.c_str(), rc,
                        sqlite3_errmsg(opened->get()));
        return -1;
    }
    connection = std::move(opened);
    db = connection->get();
    openPath = path;
    ORVIK_LOG_INFO("%s has been initialized with location '%s'", kind.name, path.c_str());
    return 0;
}

bool closeServiceDb(const ServiceDbKind& kind, std::unique_ptr<orvik::ScopedDb>& connection, sqlite3*& db,
                    std::string& openPath)
{
    if (db == nullptr) {
        return false;
    }
    db = nullptr;
    connection.reset();
    openPath.clear();
    ORVIK_LOG_INFO("%s has been deinitialzed", kind.name);
    return true;
}
