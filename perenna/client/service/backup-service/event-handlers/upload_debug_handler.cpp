#include "event-handlers/upload_debug_handler.h"

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "event-handlers/debug_database_copy.h"
#include "event-handlers/stored_connection.h"
#include "orvik/exception/exception"
#include "orvik/exception/throw.h"
#include "orvik/plain_name.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/api_service.h"
#include "perenna-client/protocol/dedup_auth_info.h"
#include "perenna-client/utility.h"
#include "perenna-client/zipper.h"
#include "platform/paths.h"
#include "state/backup_data_manager.h"
#include "updater/database_update.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kArchiveName = "debug.tar";
constexpr const char* kSystemDbName = "system-db.sqlite";
constexpr const char* kLogDbName = "log-db.sqlite";
constexpr int kUploadTries = 10;
constexpr int kAccessAttempts = 10;

std::string dataPath(const std::string& name)
{
    return Paths::instance().getDataDir() + Utility::getRootPath() + name;
}

// A private directory for the database copies, removed with them when packing is over.
class CopyDirectory {
public:
    CopyDirectory()
    {
        std::string pattern = dataPath("debug-XXXXXX");
        if (::mkdtemp(pattern.data()) != nullptr) {
            _path = pattern;
        }
    }
    ~CopyDirectory()
    {
        if (!_path.empty()) {
            removeSqliteSideFiles(*this / kSystemDbName);
            removeSqliteSideFiles(*this / kLogDbName);
            ::rmdir(_path.c_str());
        }
    }
    CopyDirectory(const CopyDirectory&) = delete;
    CopyDirectory& operator=(const CopyDirectory&) = delete;

    bool ready() const { return !_path.empty(); }
    std::string operator/(const char* name) const { return _path + "/" + name; }

private:
    std::string _path;
};

void removeOldArchive(const std::string& archivePath)
{
    if (::access(archivePath.c_str(), F_OK) == 0) {
        if (::unlink(archivePath.c_str()) != 0) {
            PERENNA_LOG_ERROR(kComponent, "failed to unlink path '%s', errno %d", archivePath.c_str(), errno);
        }
    } else if (errno != ENOENT) {
        PERENNA_LOG_ERROR(kComponent, "access path '%s' fail, errno %d", archivePath.c_str(), errno);
    }
}

orvik::SwiftInfo fetchAccess()
{
    const std::optional<orvik::AuthInfo> login = KSR::getAuthInfo("");
    if (!login) {
        throw orvik::exception::Exception(std::string("fail to get auth info !!!"));
    }
    const orvik::DedupResourceContext context(login->getAccountId(), std::nullopt);
    orvik::SwiftInfo access = orvik::getSwiftInfo(*login, context);
    BackupDataManager::getInstance().setSwiftInfo(access);
    return access;
}

// The management server's request or the storage token's one (its try or its pause) that the service's stop ended.
bool endedByTheStop(const std::exception& error)
{
    return Vyre::endedByStop(error) || dynamic_cast<const orvik::exception::Cancel*>(&error) != nullptr;
}

} // namespace

void UploadDebugHandler::handle(const AsyncEvent& event)
{
    PERENNA_LOG_INFO(kComponent, "AsyncWorker (%d) (%llu): UploadDebugHandler\n", workerId,
                     static_cast<unsigned long long>(event.id));
    const orvik::SwiftInfo access = BackupDataManager::getInstance().getSwiftInfo();
    const std::string archivePath = dataPath(kArchiveName);
    const ConnectionInfo connection = loadStoredConnection();
    try {
        packDebugFiles(archivePath);
    } catch (const orvik::exception::Exception& error) {
        PERENNA_LOG_ERROR(kComponent, "failed to zip file: %s\n", error.what());
        return;
    }
    if (!access.token.empty()) {
        const Upload cached = uploadDebugFile(access, connection, archivePath);
        if (cached == Upload::Done) {
            PERENNA_LOG_INFO(kComponent, "UploadDebugHandler finished\n");
        }
        if (cached != Upload::Failed) {
            return;
        }
    }
    for (int attempt = 1;; ++attempt) {
        std::optional<orvik::SwiftInfo> fresh;
        try {
            fresh = fetchAccess();
        } catch (const orvik::exception::Exception& error) {
            if (endedByTheStop(error)) {
                return;
            }
            PERENNA_LOG_ERROR(kComponent, "Failed to get swift info, what: %s, exception name: %s", error.what(),
                              error.getExceptionName().c_str());
        }
        if (fresh) {
            const Upload upload = uploadDebugFile(*fresh, connection, archivePath);
            if (upload == Upload::Failed) {
                PERENNA_LOG_ERROR(kComponent, "UploadDebugHandler failed");
            } else if (upload == Upload::Done) {
                PERENNA_LOG_INFO(kComponent, "UploadDebugHandler finished\n");
            }
            return;
        }
        if (attempt >= kAccessAttempts || BackupDataManager::getInstance().isStopRequested()) {
            break;
        }
    }
    PERENNA_LOG_WARNING(kComponent, "API retry count reached limit");
    PERENNA_LOG_INFO(kComponent, "UploadDebugHandler finished");
}

void UploadDebugHandler::packDebugFiles(const std::string& archivePath)
{
    removeOldArchive(archivePath);
    const std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
    addDirectoryFiles(*zipper, dataPath("log"));
    // The databases go in as consistent copies, the system one without its secrets; never the live files.
    const CopyDirectory copies;
    if (!copies.ready()) {
        PERENNA_LOG_ERROR(kComponent, "failed to make a directory for the database copies, errno %d", errno);
    } else {
        if (copySystemDatabaseForDebug(dataPath(kSystemDbName), copies / kSystemDbName)) {
            zipper->push_back(copies / kSystemDbName);
        }
        if (copyDatabaseForDebug(dataPath(kLogDbName), copies / kLogDbName)) {
            zipper->push_back(copies / kLogDbName);
        }
    }
    zipper->zip(archivePath, Helper::Zipper::kFormatTarGz);
}

void UploadDebugHandler::addDirectoryFiles(Helper::Zipper& zipper, const std::string& directory)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open dir at %s, errno %d", directory.c_str(), errno);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_type == DT_DIR || std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        zipper.push_back(directory + "/" + entry->d_name);
    }
    ::closedir(dir);
}

UploadDebugHandler::Upload UploadDebugHandler::uploadDebugFile(const orvik::SwiftInfo& access,
                                                               const ConnectionInfo& connection,
                                                               const std::string& archivePath)
{
    try {
        // The account id becomes one segment of the object's path.
        if (!orvik::detail::isPlainName(connection.main_account_id)) {
            ORVIK_THROW(orvik::exception::InvalidArgument, "stored connection: main account id is no plain name");
        }
        Json::Value request;
        request["base_url"] = access.url;
        request["path"] = "/" + access.container + "/debug/" + connection.main_account_id + "/" +
                          std::to_string(connection.device_id);
        request["upload_file"] = archivePath;
        request["swift_token"] = access.token;
        Json::Value answer;
        Vyre::ApiService::uploadToObjectStoreWithRetry(request, Json::Value(), answer, kUploadTries,
                                                       Vyre::Http::SendOptions());
    } catch (const orvik::exception::Exception& error) {
        if (endedByTheStop(error)) {
            return Upload::EndedByStop;
        }
        PERENNA_LOG_ERROR(kComponent, "Failed to upload file, what: %s, exception name: %s", error.what(),
                          error.getExceptionName().c_str());
        return Upload::Failed;
    }
    return Upload::Done;
}
