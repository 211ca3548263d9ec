#include "zelmdedup-agent/util/workload_type.h"

#include "orvik/exception/throw.h"

namespace DedupAgent {

DedupEngine::Grpc::Backup::Version::WorkloadType parseWorkloadType(const std::string& text)
{
    DedupEngine::Grpc::Backup::Version::WorkloadType type{};
    if (!DedupEngine::Grpc::Backup::Version::WorkloadType_Parse(text, &type)) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "Invalid workload type[%s]", text.c_str());
    }
    return type;
}

} // namespace DedupAgent
