// The anomaly detection data of a finish report: the per-image sizes of the images that were backed up
// incrementally from a snapshot or a FAT volume in this run.
#include "event-handlers/backup/backup_handler.h"
#include "perenna-client/base/component_log.h"
#include "records/image_helper.h"

namespace {

constexpr const char* kComponent = "running_task_backup";
constexpr int kSnapshotInterval = 1;
constexpr int kDiskInterval = 2;

bool isAnomalySource(const DiskInterval& interval)
{
    return interval.type == kSnapshotInterval ||
           (interval.type == kDiskInterval && (interval.file_system == "FAT32" || interval.file_system == "vfat"));
}

} // namespace

Json::Value BackupHandler::buildAnomalyDetectionData(const SnapshotInfo& snapshot)
{
    Json::Value transfer, dedup, networkTransferred, postDeduped, compressed, usedSizes;
    _context->getImageTransferSizes(transfer, dedup, networkTransferred, postDeduped, compressed);
    _context->getImageUsedSizes(usedSizes);
    const Json::Value candidates = collectAnomalyCandidates(snapshot);
    PERENNA_LOG_INFO(kComponent, "AnomalyDetection: image used size map:\n%s", usedSizes.toStyledString().c_str());
    for (const auto& [uuid, base] : snapshot.base_images) {
        PERENNA_LOG_INFO(kComponent, "AnomalyDetection: base image uuid: %s, base snapshot id: %lld", uuid.c_str(),
                         static_cast<long long>(base.base_snapshot_id));
    }
    Json::Value data;
    for (const DiskImage& image : snapshot.disk_images) {
        const std::string uuid = ImageHelper::getImageUuid(image.image_name);
        if (!candidates[uuid].asBool()) {
            continue;
        }
        Json::Value entry;
        entry["image_uuid"] = uuid;
        entry["image_name"] = image.image_name;
        entry["transfer_size"] = transfer[uuid];
        entry["dedup_size"] = dedup[uuid];
        entry["used_size"] = usedSizes[uuid];
        entry["network_transferred_size"] = networkTransferred[uuid];
        entry["post_deduped_size"] = postDeduped[uuid];
        entry["compressed_data_size"] = compressed[uuid];
        data["images"].append(entry);
    }
    return data;
}

Json::Value BackupHandler::collectAnomalyCandidates(const SnapshotInfo& snapshot)
{
    const ResumeInfo resume = _context->getResumeInfo();
    Json::Value candidates(Json::objectValue);
    for (const DiskImage& image : snapshot.disk_images) {
        const std::string uuid = ImageHelper::getImageUuid(image.image_name);
        if (!image.need_upload || image.intervals.empty() || !isAnomalySource(image.intervals.front())) {
            continue;
        }
        const auto resumed = resume.image_info_map.find(uuid);
        if (resumed == resume.image_info_map.end()) {
            continue;
        }
        if (resumed->second.has_full_backup) {
            PERENNA_LOG_INFO(kComponent, "AnomalyDetection: skip image uuid: %s (has full backup)", uuid.c_str());
            continue;
        }
        PERENNA_LOG_INFO(kComponent, "AnomalyDetection: image uuid: %s need anomaly upload", uuid.c_str());
        candidates[uuid] = true;
    }
    return candidates;
}
