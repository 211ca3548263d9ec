// The changed-block bitmap between two snapshots of a volume.
#pragma once

#include <agent-backup-utils/platform/bitmap-context.h>

#include <string>

namespace agentbackuputils {

// The blocks changed between two snapshots of a volume, as the snapshot driver reports them; the
// driver chooses the bytes per bit.
class CbtContext : public BitmapContext {
public:
    // `first_id` is the older (base) snapshot, `second_id` the newer one. The driver's result,
    // negative on failure (the bitmap is then empty).
    int initialize(const std::string& volume_name, const std::string& first_id, const std::string& second_id);
};

} // namespace agentbackuputils
