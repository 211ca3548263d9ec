#include "worker/dead_worker_memory.h"

#include <unistd.h>

#include "orvik/encoding.h"
#include "orvik/exception/exception"
#include "orvik/logger.h"
#include "orvik/scoped_resource/scoped_shm.h"

namespace DedupAgent::Worker {

namespace {

// The pid field of a session block's name after the prefix ("<address>_<pid>_<random>"), or -1.
long workerPidOf(const std::string& rest)
{
    const size_t first = rest.find('_');
    const size_t second = first == std::string::npos ? std::string::npos : rest.find('_', first + 1);
    if (second == std::string::npos || second == first + 1) {
        return -1;
    }
    long pid = 0;
    for (size_t i = first + 1; i < second; ++i) {
        if (rest[i] < '0' || rest[i] > '9' || pid > 10000000) {
            return -1;
        }
        pid = pid * 10 + (rest[i] - '0');
    }
    return pid;
}

} // namespace

std::string sessionMemoryPrefix(const std::string& root)
{
    return "bkp-dedup-engine_" + orvik::getMD5Hex(root) + "_";
}

size_t removeDeadWorkersMemory(const orvik::Path& root)
{
    const std::string prefix = sessionMemoryPrefix(root.str());
    const long self = static_cast<long>(::getpid());
    size_t removed = 0;
    try {
        removed = orvik::ScopedSharedMem::removeFiles([&](const std::string& name) {
            if (name.rfind(prefix, 0) != 0) {
                return false;
            }
            const long pid = workerPidOf(name.substr(prefix.size()));
            return pid > 0 && pid != self;
        });
    } catch (const orvik::exception::Exception& e) {
        // Only housekeeping: a session that needs the directory reports its own failure.
        ORVIK_LOG_WARNING("shared memory of dead workers of root[%s] left: %s", root.c_str(), e.what());
        return 0;
    }
    if (removed > 0) {
        ORVIK_LOG_INFO("removed [%zu] shared memory blocks of dead workers of root[%s]", removed, root.c_str());
    }
    return removed;
}

} // namespace DedupAgent::Worker
