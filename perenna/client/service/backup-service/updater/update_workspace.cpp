#include "updater/update_workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "perenna-client/base/component_log.h"
#include "perenna-client/utility.h"

namespace {

constexpr const char* kComponent = "default_component";
constexpr const char* kTemplate = "/tmp/agent_update.XXXXXX";
constexpr mode_t kDirectoryMode = 0700;

bool isOursAlone(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() &&
           (status.st_mode & 07777) == kDirectoryMode;
}

} // namespace

UpdateWorkspace::UpdateWorkspace()
{
    std::string name = kTemplate;
    if (::mkdtemp(name.data()) == nullptr) {
        PERENNA_LOG_ERROR(kComponent, "Failed to create update directory, errno: %d", errno);
        return;
    }
    const std::string& made = name;
    // mkdtemp's mode passes through the umask; set it exactly.
    if (::chmod(made.c_str(), kDirectoryMode) != 0 || !isOursAlone(made)) {
        PERENNA_LOG_ERROR(kComponent, "Update directory is not private, path: %s, errno: %d", made.c_str(), errno);
        ::rmdir(made.c_str());
        return;
    }
    _path = made;
}

UpdateWorkspace::~UpdateWorkspace()
{
    if (!_path.empty()) {
        Utility::removeFolder(_path);
    }
}

bool UpdateWorkspace::join(const std::string& name, std::string& joined) const
{
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        return false;
    }
    joined = _path + "/" + name;
    return true;
}
