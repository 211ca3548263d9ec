// A snapshot record over two volumes that a test mounts in its private namespace.
#pragma once

#include "records/snapshot_info.h"

namespace oracle_service_test {

// One disk: /tmp/vol-a backed up, /tmp/vol-b skipped.
SnapshotInfo twoVolumeSnapshot();

} // namespace oracle_service_test
