#include <Snapshot/platform/linux/snaptool.h>
#include <Snapshot/platform/snaptool.h>

#include <agent-backup-utils/platform/cbt-context.h>
#include <agent-backup-utils/platform/used-context.h>
#include <agent-backup-utils/utils/log.h>

namespace Snapshot {

namespace {

constexpr const char* kComponent = "snapshot";
constexpr uint64_t kBufferSize = 1048576;

// Share of the interval's blocks times its length; a bitmap shorter than the interval counts its
// uncovered tail as set, so a short bitmap never under-reports.
uint64_t shareOf(const agentbackuputils::BitmapContext& context, uint64_t length)
{
    return static_cast<uint64_t>(context.getMeaningfulPercentage(length) * static_cast<double>(length));
}

struct IntervalLengths {
    uint64_t used = 0;
    uint64_t original_used = 0;
    uint64_t excluded = 0;
    uint64_t changed = 0;
    uint64_t transfer = 0;
    uint64_t transfer_4k = 0;
};

void measureSnapshotInterval(int64_t base_snapshot_id, const os_linux::DiskInterval& interval,
                             const common::SnapshotInfo& info, const common::SnapshotInfo& previous_snapshot_info,
                             uint64_t length, IntervalLengths& lengths)
{
    agentbackuputils::UsedContext used_context;
    agentbackuputils::CbtContext cbt_context;
    const bool is_cbt = getCbtBitmap(base_snapshot_id, info, interval, cbt_context, previous_snapshot_info) == 0;
    lengths.changed = shareOf(cbt_context, length);
    if (getUsedBitmapWithExcludedFile(interval, lengths.original_used, lengths.excluded, used_context) != 0) {
        AB_LOG_ERR(kComponent, "Failed to get used context in getImageLengthMeta");
        lengths.excluded = 0;
        if (is_cbt) {
            lengths.transfer_4k = shareOf(cbt_context, length);
            cbt_context.resizeBlockSize(kBufferSize);
            lengths.transfer = shareOf(cbt_context, length);
        }
        return;
    }
    lengths.used = shareOf(used_context, length);
    if (is_cbt) {
        if (cbt_context.getBlockSize() != used_context.getBlockSize()) {
            cbt_context.resizeBlockSize(used_context.getBlockSize());
        }
        used_context.andBitmap(cbt_context);
    }
    lengths.transfer_4k = shareOf(used_context, length);
    used_context.resizeBlockSize(kBufferSize);
    lengths.transfer = shareOf(used_context, length);
}

} // namespace

int commonImageLengthGetter(int64_t base_snapshot_id, const os_linux::DiskImage& disk_image,
                            const common::SnapshotInfo& info, os_linux::Image& image,
                            const common::SnapshotInfo& previous_snapshot_info)
{
    image.set_length(disk_image.size());
    IntervalLengths totals;
    for (const auto& interval : disk_image.intervals()) {
        const uint64_t length = interval.source_end() - interval.source_start();
        IntervalLengths lengths{length, length, 0, length, length, length};
        switch (interval.type()) {
        case os_linux::DISK_INTERVAL_TYPE_SNAPSHOT:
            measureSnapshotInterval(base_snapshot_id, interval, info, previous_snapshot_info, length, lengths);
            break;
        case os_linux::DISK_INTERVAL_TYPE_SKIP:
        case os_linux::DISK_INTERVAL_TYPE_ERROR_SKIP:
            lengths = IntervalLengths{};
            break;
        default:
            break;
        }
        AB_LOG_DEBUG(kComponent, "path: '%s'\n", interval.volume_name().c_str());
        for (const uint64_t value : {length, lengths.used, lengths.original_used, lengths.excluded, lengths.changed,
                                     lengths.transfer, lengths.transfer_4k}) {
            AB_LOG_DEBUG(kComponent, "\t %llu\n", static_cast<unsigned long long>(value));
        }
        totals.used += lengths.used;
        totals.original_used += lengths.original_used;
        totals.excluded += lengths.excluded;
        totals.changed += lengths.changed;
        totals.transfer += lengths.transfer;
        totals.transfer_4k += lengths.transfer_4k;
    }
    image.set_used_length(totals.used);
    image.set_original_used_length(totals.original_used);
    image.set_excluded_length(totals.excluded);
    image.set_changed_length(totals.changed);
    image.set_transfer_length(totals.transfer);
    image.set_transfer_length_4k(totals.transfer_4k);
    return 0;
}

int getCbtBitmap(int64_t base_snapshot_id, const common::SnapshotInfo& snapshot_info,
                 const os_linux::DiskInterval& interval, agentbackuputils::CbtContext& cbt_context,
                 const common::SnapshotInfo& previous_snapshot_info)
{
    const snapshot::GetSnapshotUuidFromVolumeNameResponse decision =
        getSnapshotUuidFromVolumeName(base_snapshot_id, snapshot_info, interval.volume_name(), previous_snapshot_info);
    if (!decision.success()) {
        return -1;
    }
    if (cbt_context.initialize(interval.volume_name(), decision.previous_snapshot_uuid(),
                               decision.current_snapshot_uuid()) < 0) {
        AB_LOG_ERR(kComponent, "Failed to query cbt context\n");
        return -1;
    }
    return 0;
}

bool needBackup(const common::SnapshotInfo& snapshot_info)
{
    for (const auto& image : snapshot_info.m_snapshot_info.disk_images()) {
        for (const auto& interval : image.intervals()) {
            switch (interval.type()) {
            case os_linux::DISK_INTERVAL_TYPE_SNAPSHOT:
            case os_linux::DISK_INTERVAL_TYPE_DISK:
            case os_linux::DISK_INTERVAL_TYPE_FILE:
                return true;
            default:
                break;
            }
        }
    }
    return false;
}

} // namespace Snapshot
