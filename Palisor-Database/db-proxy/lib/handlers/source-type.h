// Whether the service runs for a VM source, as the service tells it through "KRN_SOURCE_TYPE".
#pragma once

#include <ipc.pb.h>

#include <cstdlib>

namespace dbproxy {

inline bool isVmSource()
{
    const char* source = std::getenv("KRN_SOURCE_TYPE");
    return source != nullptr && source == ipc::SourceType_Name(ipc::VM);
}

} // namespace dbproxy
