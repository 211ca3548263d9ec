#include "worker/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace DedupAgent::Worker {

namespace {

constexpr const char* LockTable = "/proc/locks";

// The table names a lock's file as "<major>:<minor>:<inode>", the numbers of the device in hexadecimal.
std::string fileIdOf(const struct stat& st)
{
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", ::major(st.st_dev), ::minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    return id;
}

} // namespace

pid_t flockHolderOf(const orvik::Path& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return -1;
    }
    const std::string fileId = fileIdOf(st);
    std::ifstream table(LockTable);
    // "<n>: FLOCK ADVISORY WRITE <pid> <file> 0 EOF"; a waiter's line has "->" after the number.
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string number;
        std::string kind;
        std::string mode;
        std::string access;
        long pid = -1;
        std::string file;
        if (!(fields >> number >> kind >> mode >> access >> pid >> file)) {
            continue;
        }
        if (kind == "FLOCK" && file == fileId && pid > 0) {
            return static_cast<pid_t>(pid);
        }
    }
    return -1;
}

} // namespace DedupAgent::Worker
