#include <Snapshot/platform/snaptool.h>

#include "platform/linux/disk-image.h"
#include "utility/control_utility.h"

namespace ControlUtility {

// The snapshot tool computes the same sizes for the device specification; one implementation serves both.
int calcVolumeBackupSize(const DiskInterval& interval, uint64_t& usedBytes, uint64_t& excludedBytes,
                         agentbackuputils::UsedContext& used)
{
    os_linux::DiskInterval volume;
    volume.set_path(interval.path);
    volume.set_device_name(interval.device_name);
    volume.set_source_start(interval.source_start);
    volume.set_source_end(interval.source_end);
    return Snapshot::getUsedBitmapWithExcludedFile(volume, usedBytes, excludedBytes, used) == 0 ? 0 : -1;
}

} // namespace ControlUtility
