// Workload names as the backup server numbers them.
#pragma once

#include <string>

#include "version.pb.h"

namespace DedupAgent {

// The number of a workload name such as "PC" or "CLOUDVM"; exact case.
DedupEngine::Grpc::Backup::Version::WorkloadType parseWorkloadType(const std::string& text);

} // namespace DedupAgent
