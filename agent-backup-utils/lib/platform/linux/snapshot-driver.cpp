#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>
#include <agent-backup-utils/utils/paths.h>

#include <agent-backup-utils/platform/linux/trusted-library-path.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <json/reader.h>
#include <json/value.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace agentbackuputils {

namespace {

constexpr const char* kComponent = "snapshot_driver";
constexpr size_t kDriverInfoLimit = 1024;

std::string driverInfoPath()
{
    return Paths::getInstance().getWorkingSpacePath() + "/DRIVER_INFO";
}

// The driver information file: only its first 1024 bytes count, comments are allowed. It chooses the code
// that gets loaded, so it is held to the libraries' own rule: root's alone, up to "/".
bool readDriverInfo(Json::Value& info)
{
    std::string file;
    std::string refusal;
    if (!resolveTrustedLibraryPath(driverInfoPath(), file, refusal)) {
        AB_LOG_ERR(kComponent, "driver setting refused (%s)", refusal.c_str());
        return false;
    }
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buffer[kDriverInfoLimit] = {};
    size_t length = 0;
    while (length < sizeof buffer) {
        const ssize_t got = ::read(fd, buffer + length, sizeof buffer - length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        length += static_cast<size_t>(got);
    }
    ::close(fd);
    if (length == 0) {
        return false;
    }
    Json::CharReaderBuilder builder;
    builder["allowComments"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    return reader->parse(buffer, buffer + length, &info, &errors) && info.isObject();
}

// A member that is missing or not a string reads as the empty string.
std::string member(const Json::Value& info, const char* key)
{
    const Json::Value& value = info[key];
    return value.isString() ? value.asString() : std::string();
}

const char* loaderError()
{
    const char* error = ::dlerror();
    return error ? error : "unknown error";
}

// Binds the entry point exported under the symbol name that the driver information gives for `key`.
template <typename Fn> bool bindEntry(void* handle, const Json::Value& info, const char* key, Fn& slot)
{
    const std::string symbol = member(info, key);
    ::dlerror();
    void* address = ::dlsym(handle, symbol.c_str());
    if (!address) {
        AB_LOG_ERR(kComponent, "failed to load symbol: %s (%s)", symbol.c_str(), loaderError());
        return false;
    }
    slot = reinterpret_cast<Fn>(address);
    return true;
}

template <typename Fn> int forward(Fn entry, auto&&... args)
{
    return entry ? entry(args...) : -1;
}

} // namespace

SnapshotDriver& SnapshotDriver::getInstance()
{
    static SnapshotDriver instance;
    return instance;
}

SnapshotDriver::~SnapshotDriver()
{
    // A check still running at exit would otherwise end the process through std::terminate.
    if (_driver_check_thread.joinable()) {
        _driver_check_thread.join();
    }
    if (_handle) {
        ::dlclose(_handle);
    }
}

int SnapshotDriver::initialize(LoggerFunc logger, const std::atomic<bool>* abort_flag)
{
    _logger = std::move(logger);
    _abort_flag = abort_flag;

    Json::Value info;
    if (!readDriverInfo(info)) {
        AB_LOG_ERR(kComponent, "failed to read driver setting");
        return -1;
    }

    std::string library;
    std::string refusal;
    if (!resolveTrustedLibraryPath(member(info, "path"), library, refusal)) {
        AB_LOG_ERR(kComponent, "failed to open driver lib (%s)", refusal.c_str());
        return -1;
    }
    _handle = ::dlopen(library.c_str(), RTLD_LAZY);
    if (!_handle) {
        AB_LOG_ERR(kComponent, "failed to open driver lib (%s)", loaderError());
        return -1;
    }

    _driver_name = member(info, "name");
    _driver_version = member(info, "version");
    AB_LOG_INFO(kComponent, "Loading Driver: %s (%s)", _driver_name.c_str(), _driver_version.c_str());

    const bool bound = bindEntry(_handle, info, "initLib", _init_lib) &&
                       bindEntry(_handle, info, "releaseLib", _release_lib) &&
                       bindEntry(_handle, info, "startSnapshot", _start_snapshot) &&
                       bindEntry(_handle, info, "doneSnapshot", _done_snapshot) &&
                       bindEntry(_handle, info, "deleteSnapshot", _delete_snapshot) &&
                       bindEntry(_handle, info, "getChangedBitmap", _get_changed_bitmap) &&
                       bindEntry(_handle, info, "getSnapshotStatus", _get_snapshot_status) &&
                       bindEntry(_handle, info, "getSnapshotDevice", _get_snapshot_device) &&
                       bindEntry(_handle, info, "getSnapshotMetaFile", _get_snapshot_meta_file) &&
                       bindEntry(_handle, info, "shouldStopSnapshotAndKeepCBT", _should_stop_snapshot_and_keep_cbt);
    if (!bound) {
        return -1;
    }
    return _init_lib();
}

int SnapshotDriver::deInitilize()
{
    if (_driver_check_thread.joinable()) {
        _driver_check_thread.join();
    }
    return forward(_release_lib);
}

int SnapshotDriver::startSnapshot(const std::string& bdev, std::string& snapshot_id)
{
    return forward(_start_snapshot, bdev, snapshot_id);
}

int SnapshotDriver::doneSnapshot(const std::string& snapshot_id)
{
    return forward(_done_snapshot, snapshot_id);
}

int SnapshotDriver::deleteSnapshot(const std::string& snapshot_id)
{
    return forward(_delete_snapshot, snapshot_id);
}

int SnapshotDriver::getChangedBitmap(const std::string& from, const std::string& to, std::vector<char>& bitmap,
                                     uint64_t& block_size)
{
    return forward(_get_changed_bitmap, from, to, bitmap, block_size);
}

int SnapshotDriver::getSnapshotStatus(const std::string& snapshot_device, int& error)
{
    return forward(_get_snapshot_status, snapshot_device, error);
}

int SnapshotDriver::getSnapshotDevice(const std::string& snapshot_id, std::string& snapshot_device)
{
    return forward(_get_snapshot_device, snapshot_id, snapshot_device);
}

int SnapshotDriver::getSnapshotMetaFile(const std::string& bdev, std::vector<std::string>& files)
{
    return forward(_get_snapshot_meta_file, bdev, files);
}

int SnapshotDriver::shouldStopSnapshotAndKeepCBT(const std::string& snapshot_device, bool& is_cancelled)
{
    return forward(_should_stop_snapshot_and_keep_cbt, snapshot_device, is_cancelled);
}

} // namespace agentbackuputils
