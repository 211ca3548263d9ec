/*
 * Builds the account/device/data prefix of an image name. A device identifier stored in the
 * snapshot wins; the argument serves only when that one is empty.
 */
#include <Snapshot/platform/linux/snapshot-info.h>
#include <Snapshot/platform/snapshot-info.h>

namespace snapshotinfo {

std::string getImagePrefix(const common::SnapshotInfo& snapshot_info, std::string device_identifier)
{
    const auto& message = snapshot_info.m_snapshot_info;
    if (!message.device_identifier().empty()) {
        device_identifier = message.device_identifier();
    }
    return message.main_account_id() + "/" + device_identifier + "/" + message.data_uuid();
}

} // namespace snapshotinfo
