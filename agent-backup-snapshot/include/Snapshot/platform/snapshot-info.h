// The object-key prefix of a snapshot run's images.
#pragma once

#include <string>

namespace common {
class SnapshotInfo;
}

namespace snapshotinfo {

// main account id "/" device identifier "/" data uuid; the record's own device identifier wins
// over the argument when it has one.
std::string getImagePrefix(const common::SnapshotInfo& snapshot_info, std::string device_identifier);

} // namespace snapshotinfo
