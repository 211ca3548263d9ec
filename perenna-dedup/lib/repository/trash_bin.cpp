#include "zelmdedup-engine/repository/trash_bin.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <map>
#include <string_view>
#include <vector>

#include "orvik/exception/throw.h"
#include "orvik/fmt/text.h"
#include "orvik/logger.h"
#include "orvik/os/unix_io.h"
#include "orvik/path.h"
#include "orvik/process/subprocess.h"
#include "orvik/scoped_resource/scoped_fd.h"
#include "orvik/util/sprintf.h"
#include "zelmdedup-engine/util/file_util.h"

namespace DedupEngine {

namespace {

constexpr uint64_t NanosecondsPerSecond = 1000000000ULL;
// What is trashed is backed-up data.
constexpr mode_t BinMode = 0700;

// The same directory as the descriptor, by a path that no rename of any directory can redirect.
orvik::Path pathOf(const orvik::ScopedFd& dir)
{
    return orvik::Path("/proc/self/fd/" + std::to_string(dir.get()));
}

// The bin inside its parent, created when missing and never through a symbolic link. A bin that
// another user owns is refused: they could move what we trash, or swap the bin while we use it.
// One of ours that group or others may write is tightened first.
orvik::ScopedFd openBin(const orvik::Path& binPath)
{
    const orvik::ScopedFd parent(binPath.dirname(), O_RDONLY | O_DIRECTORY);
    const std::string name = binPath.basename().str();
    if (::mkdirat(parent.get(), name.c_str(), BinMode) != 0 && errno != EEXIST) {
        ORVIK_THROW_ERRNO("failed to create directory[%s]", binPath.c_str());
    }
    const int fd = ::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ORVIK_THROW_ERRNO("refuse trash bin[%s], not a directory", binPath.c_str());
    }
    orvik::ScopedFd bin(fd, binPath);
    struct stat st {};
    if (::fstat(bin.get(), &st) != 0) {
        ORVIK_THROW_ERRNO("failed to stat[%s]", binPath.c_str());
    }
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
        ORVIK_THROW(orvik::exception::NoPerm, "refuse unsafe directory[%s], owner[%u], mode[%o]", binPath.c_str(),
                    static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    }
    if ((st.st_mode & 07777) != BinMode && ::fchmod(bin.get(), BinMode) != 0) {
        ORVIK_THROW_ERRNO("failed to chmod[%s]", binPath.c_str());
    }
    return bin;
}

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
std::map<uint64_t, std::string> listSameTrash(const orvik::ScopedFd& bin, const std::string& fName)
{
    std::map<uint64_t, std::string> byAge;
    orvik::ScopedDir dir(pathOf(bin));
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
        byAge.emplace(sec * NanosecondsPerSecond + nsec, name);
    }
    return byAge;
}

// The removal reaches the entry through the bin's descriptor, which the remover inherits: no
// directory on the way can be swapped for another while it runs.
void startRemoval(const orvik::ScopedFd& bin, const std::string& entry)
{
    const int inherited = ::dup(bin.get());
    if (inherited < 0) {
        ORVIK_THROW_ERRNO("failed to dup[%s]", bin.getPath().c_str());
    }
    const orvik::ScopedFd forRemover(inherited, bin.getPath());
    orvik::process::SubProcess rm({"/bin/rm", "-rf", "--", "/proc/self/fd/" + std::to_string(inherited) + "/" + entry});
    rm.addFdPreserved(inherited);
    rm.forkDaemon(true);
}

void clearSameTrash(const orvik::ScopedFd& bin, const std::string& fName, uint32_t preserveCount)
{
    const orvik::Path& binPath = bin.getPath();
    std::map<uint64_t, std::string> byAge;
    try {
        byAge = listSameTrash(bin, fName);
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
            startRemoval(bin, oldest->second);
        } catch (const orvik::exception::Exception& e) {
            logException(e, __LINE__);
        } catch (const std::exception&) {
            ORVIK_LOG_ERROR("failed to rm[%s]", orvik::Path(binPath).join(oldest->second).c_str());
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
    const orvik::ScopedFd bin = openBin(binPath);

    const std::string fName = trashName.empty() ? path.basename().str() : trashName;
    const std::string entry = trashEntryName(fName);
    if (orvik::os::renameat(AT_FDCWD, path.c_str(), bin.get(), entry.c_str()) != 0) {
        if (errno != ENOENT || !blIgnoreMissing) {
            ORVIK_THROW_ERRNO("failed to force rename file [%s] to [%s]", path.c_str(),
                              orvik::Path(binPath).join(entry).c_str());
        }
    }
    clearSameTrash(bin, fName, preserveCount);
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
