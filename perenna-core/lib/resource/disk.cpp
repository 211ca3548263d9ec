#include "resource/disk.h"

#include "orvik/env_settings.h"
#include "orvik/utility"

namespace orvik::resource {

namespace {

os::DiskSize getDataVolumeSpace()
{
    return os::statDisk(getDataVolumeRootPath());
}

} // namespace

os::DiskSize getDiskSpace(const DedupResourceContext& context)
{
    if (repoIsTarnShare()) {
        return getShareDiskSpace(context);
    }
    return getDataVolumeSpace();
}

os::DiskSize getShareDiskSpace(const DedupResourceContext& /*context*/)
{
    return getDataVolumeSpace();
}

} // namespace orvik::resource
