#pragma once

#include "orvik/os/fs_util.h"

namespace orvik {
class DedupResourceContext;
}

namespace orvik::resource {

// Space of the backup server's data volume.
os::DiskSize getDiskSpace(const DedupResourceContext& context);
os::DiskSize getShareDiskSpace(const DedupResourceContext& context);

} // namespace orvik::resource
