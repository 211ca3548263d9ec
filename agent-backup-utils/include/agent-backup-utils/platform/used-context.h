// The used-block bitmap of a volume's file system.
#pragma once

#include <agent-backup-utils/platform/bitmap-context.h>

#include <string>

namespace agentbackuputils {

// The blocks a volume's file system uses, one bit per file-system block.
class UsedContext : public BitmapContext {
public:
    // 0, or -1 for a file system without a reader or one the reader could not read.
    int initialize(const std::string& volume_path);

private:
    std::string m_volume_path;
};

} // namespace agentbackuputils
