#include <agent-backup-utils/platform/cbt-context.h>

#include <agent-backup-utils/platform/linux/snapshot-driver.h>
#include <agent-backup-utils/utils/log.h>

#include <vector>

namespace agentbackuputils {

int CbtContext::initialize(const std::string& volume_name, const std::string& first_id, const std::string& second_id)
{
    AB_LOG_INFO("cbt_context", "Initializing CBT context on volume: %s for %s based on %s.", volume_name.c_str(),
                second_id.c_str(), first_id.c_str());
    std::vector<char> bitmap;
    // The driver's "from" is the newer snapshot and its "to" the base.
    const int result = SnapshotDriver::getInstance().getChangedBitmap(second_id, first_id, bitmap, m_block_size);
    if (result < 0) {
        AB_LOG_ERR("cbt_context", "failed to get changed bitmap from snapshot_id %s to %s", first_id.c_str(),
                   second_id.c_str());
        m_bitmap.clear();
        return result;
    }
    m_bitmap.assign(bitmap.begin(), bitmap.end());
    return result;
}

} // namespace agentbackuputils
