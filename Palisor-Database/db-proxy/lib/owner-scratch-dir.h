#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace dbproxy {

// The account the instance runs as: the owner of its Oracle home (ORACLE_HOME); none when that cannot be read.
std::optional<uid_t> instanceOwner();

// A fresh directory under /tmp that only the instance owner and root may enter, for a file the instance's Oracle
// writes for the proxy: nobody else can place an entry there before Oracle writes, or read what it wrote. Removed
// with what it holds.
class OwnerScratchDir {
public:
    // InternalError "create dir failed: %s" when it cannot be made or given to the owner.
    OwnerScratchDir();
    ~OwnerScratchDir();
    OwnerScratchDir(const OwnerScratchDir&) = delete;
    OwnerScratchDir& operator=(const OwnerScratchDir&) = delete;

    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

} // namespace dbproxy
