/*
 * Builds a zip archive for support from copies of the two databases, the service status file and
 * the files of the log directory. handle() places the database copies in a private scratch
 * directory, collects all paths in the zipper and then writes the archive in one call. A database
 * that cannot be copied is left out instead of failing the export. The scratch directory has to
 * live until zip() has returned, since the archive is made from the files in it.
 */
#include "service-handlers/export_logs_handler.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "orvik/threads/wall_clock.h"
#include "perenna-backup-service/system-db/secret_blanking.h"
#include "perenna-client/base/component_log.h"
#include "platform/paths.h"
#include "service-handlers/info_handlers.h"
#include "system-db/log_db.h"
#include "system-db/system_db.h"
#include "utils/random_string.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr int kCodeArchiveFailed = 4;

std::string defaultArchivePath(const std::string& base)
{
    const time_t now = static_cast<time_t>(orvik::threads::wallClockSeconds());
    struct tm local {};
    ::localtime_r(&now, &local);
    // The stamp takes 15 characters, eight digits, an underscore and six digits, plus the
    // terminator, so 32 bytes are ample.
    char stamp[32] = {};
    ::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    return base + "krn_debuglog_" + stamp + ".zip";
}

// A 0700 directory of the data directory that goes with its contents.
class PrivateScratchDir {
public:
    explicit PrivateScratchDir(const std::string& base) : _path(base + ".export-" + generateRandomHexString(12))
    {
        // mkdir() fails on a name that already exists, so a directory made by someone else is not
        // adopted. An empty _path records the failure and keeps the destructor from removing
        // anything.
        if (::mkdir(_path.c_str(), 0700) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Failed to create folder %s, errno %d", _path.c_str(), errno);
            _path.clear();
        }
    }
    ~PrivateScratchDir()
    {
        std::error_code ignored;
        if (!_path.empty()) {
            // The overload with an error code is used because an exception leaving a destructor
            // would end the process.
            std::filesystem::remove_all(_path, ignored);
        }
    }
    // A copy would remove the same directory a second time, possibly while the other object still
    // uses it.
    PrivateScratchDir(const PrivateScratchDir&) = delete;
    PrivateScratchDir& operator=(const PrivateScratchDir&) = delete;

    bool ready() const { return !_path.empty(); }
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace

void addDirectoryFiles(Helper::Zipper& zipper, const std::string& directory)
{
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        PERENNA_LOG_ERROR(kComponent, "Failed to open dir at %s, errno %d", directory.c_str(), errno);
        return;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = directory + "/" + name;
        struct stat status {};
        // lstat() does not follow links, so a symbolic link is skipped like a subdirectory, and
        // its target stays out of the archive.
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
            zipper.push_back(path);
        }
    }
    ::closedir(dir);
}

int ServiceExportLogsHandler::handle(const Json::Value& request, Json::Value& response)
{
    // A missing zip_path is accepted and an empty one counts as missing; both put the archive in
    // the data directory under a time-stamped name.
    if (request.isMember("zip_path") && !request["zip_path"].isString()) {
        return refuseMemberType(response);
    }
    const std::unique_ptr<Helper::Zipper> zipper = Helper::Zipper::create();
    const std::string base = Paths::instance().getDataDir() + "/";
    std::string archive = request.get("zip_path", "").asString();
    if (archive.empty()) {
        PERENNA_LOG_WARNING(kComponent, "Fall back to working directory for output zip file.");
        archive = defaultArchivePath(base);
    }
    PERENNA_LOG_INFO(kComponent, "Export log zip path: %s", archive.c_str());

    const PrivateScratchDir scratch(base);
    // Through the service's own connections: its writers wait for the copy instead of starving it. The system
    // database's copy goes without its secrets, as to every archive for support.
    if (scratch.ready() && SystemDB::copyTo(scratch.file("system-db.sqlite")) &&
        blankSystemDatabaseCopy(scratch.file("system-db.sqlite"))) {
        zipper->push_back(scratch.file("system-db.sqlite"));
    }
    if (scratch.ready() && LogDB::copyTo(scratch.file("log-db.sqlite"))) {
        zipper->push_back(scratch.file("log-db.sqlite"));
    }
    zipper->push_back(base + "service-status");
    const std::string generate = base + "generate";
    struct stat status {};
    if (::lstat(generate.c_str(), &status) != 0 && ::mkdir(generate.c_str(), 0) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create folder %s, errno %d", generate.c_str(), errno);
    }
    addDirectoryFiles(*zipper, base + "log");
    try {
        zipper->zip(archive, Helper::Zipper::kFormatZip);
    } catch (const std::exception& e) {
        PERENNA_LOG_ERROR(kComponent, "Failed to write the log archive %s: %s", archive.c_str(), e.what());
        response["error"]["code"] = kCodeArchiveFailed;
        return -1;
    }
    // Tells the caller where the archive is, which it cannot know when the name was generated
    // here.
    response["zip_path"] = archive;
    return 0;
}
