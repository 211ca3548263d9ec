#include "utility/data_folder_space.h"

#include <sys/statvfs.h>

#include <cstdint>

#include "platform/paths.h"
#include "state/backup_data_manager.h"

namespace DataFolderSpace {

namespace {

// A commit writes its journal and the changed pages: less room than this cannot take one.
constexpr uint64_t kCommitRoom = 1024 * 1024;

} // namespace

bool isFull()
{
    struct statvfs space {};
    if (::statvfs(Paths::instance().getDataDir().c_str(), &space) != 0) {
        return false;
    }
    return static_cast<uint64_t>(space.f_bavail) * space.f_frsize < kCommitRoom;
}

} // namespace DataFolderSpace
