#include "zelmdedup-engine/repository/trash_bin.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <string_view>
#include <vector>

#include "orvik/dir_util.h"
#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/path.h"
#include "orvik/process/subprocess.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

constexpr uint64_t NanosecondsPerSecond = 1000000000ULL;

void logException(const orvik::exception::Exception& e, int line)
{
    Logger::LogException(Logger::L_ERR, Logger::DEFAULT_COMPONENT, "[ERROR]", orvik::detail::sourceBaseName(__FILE__),
                         line, static_cast<uint32_t>(::getpid()), static_cast<uint64_t>(::pthread_self()), e,
                         Logger::DEFAULT_FLAG, 0);
}

std::string trashEntryName(const std::string& fName)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return orvik::util::sprintf("%s_%d_%ld.%ld", fName.c_str(), static_cast<int>(::getpid()),
                                static_cast<long>(now.tv_sec), static_cast<long>(now.tv_nsec));
}

// Entries named after `fName`, oldest first, by the time in their names. Names that carry no time
// are never touched.
std::map<uint64_t, orvik::Path> listSameTrash(const orvik::Path& binPath, const std::string& fName)
{
    std::map<uint64_t, orvik::Path> byAge;
    orvik::ScopedDir dir(binPath);
    for (const char* name = dir.read(); name != nullptr; name = dir.read()) {
        if (!std::string_view(name).starts_with(fName)) {
            continue;
        }
        const std::vector<std::string> pieces = orvik::fmt::split(name, "_", true);
        if (pieces.size() < 3) {
            continue;
        }
        unsigned long long sec = 0;
        unsigned int nsec = 0;
        if (std::sscanf(pieces.back().c_str(), "%llu.%u", &sec, &nsec) != 2) {
            continue;
        }
        byAge.emplace(sec * NanosecondsPerSecond + nsec, orvik::Path(binPath).join(name));
    }
    return byAge;
}

void startRemoval(const orvik::Path& entry)
{
    orvik::process::SubProcess rm({"/bin/rm", "-rf", entry.str()});
    rm.forkDaemon(true);
}

void clearSameTrash(const orvik::Path& binPath, const std::string& fName, uint32_t preserveCount)
{
    std::map<uint64_t, orvik::Path> byAge;
    try {
        byAge = listSameTrash(binPath, fName);
    } catch (const orvik::exception::Exception& e) {
        logException(e, __LINE__);
        return;
    } catch (const std::exception&) {
        ORVIK_LOG_ERROR("failed to clear same trash[%s][%s]", binPath.c_str(), fName.c_str());
        return;
    }
    while (byAge.size() > preserveCount) {
        const auto oldest = byAge.begin();
        try {
            startRemoval(oldest->second);
        } catch (const orvik::exception::Exception& e) {
            logException(e, __LINE__);
        } catch (const std::exception&) {
            ORVIK_LOG_ERROR("failed to rm[%s]", oldest->second.c_str());
        }
        byAge.erase(oldest);
    }
}

} // namespace

void moveToTrashBin(const orvik::Path& path, bool blIgnoreMissing, uint32_t preserveCount, const orvik::Path& binPath,
                    const std::string& trashName)
{
    if (blIgnoreMissing && !path.exists()) {
        return;
    }
    const orvik::Path binParent = binPath.dirname();
    // Neither the bin nor anything above it can be trashed, and the entry must stay in the bin.
    if (!path.contain(binParent) || binPath.contain(path) || trashName.find('/') != std::string::npos) {
        ORVIK_THROW(orvik::exception::InvalidArgument, "path is out of trash bin folder[%s][%s]", path.c_str(),
                    binPath.c_str());
    }
    orvik::mkdirRecursive(binParent, binPath.basename());

    const std::string fName = trashName.empty() ? path.basename().str() : trashName;
    try {
        forceRename(path, orvik::Path(binPath).join(trashEntryName(fName)));
    } catch (const orvik::exception::FileNotExist&) {
        if (!blIgnoreMissing) {
            throw;
        }
    }
    clearSameTrash(binPath, fName, preserveCount);
}

void clearTrashBin(const orvik::Path& binPath)
{
    const orvik::Path oldBin = orvik::Path(binPath).concat(".temp");
    // A run that stopped between the two steps below left the old bin under this name; the rename
    // could never replace it again.
    moveToTrashBin(oldBin, true, 0, binPath, "");
    try {
        forceRename(binPath, oldBin);
    } catch (const orvik::exception::FileNotExist&) {
        return;
    }
    moveToTrashBin(oldBin, true, 0, binPath, "");
}

} // namespace DedupEngine
