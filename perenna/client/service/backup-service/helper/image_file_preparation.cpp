// Which repository file an image upload opens, on which base, and what the server and the resume record learn of it.
#include <algorithm>

#include "helper/image_files.h"
#include "helper/stream.h"
#include "orvik/exception/throw.h"
#include "perenna-client/base/component_log.h"
#include "perenna-client/protocol/errors.h"
#include "records/image_helper.h"
#include "records/snapshot_image_names.h"
#include "state/backup_context.h"
#include "state/backup_data_manager.h"
#include "state/service_end.h"

namespace ImageHelper {

namespace {

constexpr const char* kComponent = "default_component";

// The image's file name with that sequence, built from the uuid.
std::string sequencedName(const std::string& imageUuid, int32_t sequence)
{
    return replaceImageSequence(imageUuid + ".img", sequence);
}

std::string baseImageNames(const SnapshotInfo& snapshot)
{
    std::string names;
    for (const auto& [name, image] : snapshot.base_images) {
        names = names.empty() ? name : joinWithComma(names, name);
    }
    return names;
}

// The server calls of an open end at the stop without a failure of their own: the open then ends as the stop's, as
// the stream's own calls do.
void throwIfTheStopEndedIt()
{
    if (ServiceEnd::flag()->load() || BackupDataManager::getInstance().isStopRequested()) {
        ORVIK_THROW(Vyre::Agent::StopConditionMet, "the stop ended the open of the next file");
    }
}

} // namespace

std::string joinWithComma(const std::string& accumulated, const std::string& next)
{
    return accumulated + ", " + next;
}

bool updateDeviceSpec(BackupContext& context, const std::string& oldImagePath, const std::string& newImagePath)
{
    if (oldImagePath == newImagePath) {
        PERENNA_LOG_INFO(kComponent, "image path '%s' already in device spec, skip updateDeviceSpec",
                         newImagePath.c_str());
        return true;
    }
    // The server learns the new name first: a local row written before a failed call would make the next call
    // see equal paths and skip the rename for good.
    SnapshotInfo renamed = context.getSnapshotInfo();
    if (!updateSnapshotImageName(oldImagePath, newImagePath, renamed)) {
        PERENNA_LOG_ERROR(kComponent, "fail to update device spec");
        return false;
    }
    const BackupRestoreEvent event = context.getEvent();
    if (!renameImageOnServer(event.version_uuid, oldImagePath, newImagePath)) {
        return false;
    }
    if (!uploadSnapshotInfo(event.running_task_id, renamed.mssql_info, renamed.oracle_info,
                            renamed.toDeviceSpecJson())) {
        return false;
    }
    if (!context.updateSnapshotImage(oldImagePath, newImagePath)) {
        PERENNA_LOG_ERROR(kComponent, "fail to update device spec");
        return false;
    }
    return true;
}

std::string prepareImageFile(Helper::Stream& stream, BackupContext& context, const std::string& imageUuid, int32_t mode)
{
    const SnapshotInfo snapshot = context.getSnapshotInfo();
    const ResumeInfo resume = context.getResumeInfo();
    const std::string imageDir = buildImagePath(snapshot);

    const auto image = resume.image_info_map.find(imageUuid);
    if (image == resume.image_info_map.end()) {
        PERENNA_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in image_info_map", imageUuid.c_str());
        return "";
    }
    const int32_t openNumber = image->second.open_number;
    const int32_t checkpointNumber = image->second.checkpoint_number;
    const uint64_t offset = image->second.offset;

    const auto base = std::find_if(snapshot.base_images.begin(), snapshot.base_images.end(),
                                   [&](const auto& entry) { return getImageUuid(entry.first) == imageUuid; });
    if (base == snapshot.base_images.end()) {
        if (snapshot.base_images.empty()) {
            PERENNA_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in base_images, uuids in base images empty !!!",
                              imageUuid.c_str());
        } else {
            PERENNA_LOG_ERROR(kComponent, "fail to find image_uuid '%s' in base_images, uuids in base images { %s }",
                              imageUuid.c_str(), baseImageNames(snapshot).c_str());
        }
        return "";
    }

    std::string basePath;
    if (mode == OPEN_ON_BASE_IMAGE || mode == OPEN_DEDUP_RESUME) {
        basePath = base->second.image_path;
    } else {
        if (mode == OPEN_AFTER_CHECKPOINT && openNumber != checkpointNumber) {
            PERENNA_LOG_ERROR(kComponent, "previous file should be checkpoint success !!!");
            PERENNA_LOG_ERROR(kComponent, "image_uuid %s, previous_open_number %d, checkpoint_number %d",
                              imageUuid.c_str(), openNumber, checkpointNumber);
            return "";
        }
        basePath = imageDir + "/" + sequencedName(imageUuid, checkpointNumber);
    }

    const int32_t sequence = mode == OPEN_DEDUP_RESUME ? openNumber : openNumber + 1;
    const std::string newPath = imageDir + "/" + sequencedName(imageUuid, sequence);
    if (sequence != openNumber) {
        if (!context.openImage(imageUuid)) {
            PERENNA_LOG_ERROR(kComponent, "fail to increase open number");
            return "";
        }
        if (!updateDeviceSpec(context, imageDir + "/" + base->first, newPath)) {
            throwIfTheStopEndedIt();
            return "";
        }
    }

    PERENNA_LOG_INFO(kComponent, "open file: %s with base version: %s\n", newPath.c_str(), basePath.c_str());
    const bool withBase = !basePath.empty() && !(openNumber == checkpointNumber && offset != 0);
    stream.openFile(newPath, basePath, withBase, mode == OPEN_DEDUP_RESUME);
    // A crash before the first open was answered left no entry: the resumed file starts it, as a first open would.
    if (mode == OPEN_DEDUP_RESUME && context.hasResumeEntry(newPath)) {
        return newPath;
    }
    Json::Value entry(Json::objectValue);
    entry["image_path"] = newPath;
    entry["base_path"] = basePath;
    entry["has_checkpoint"] = false;
    if (!context.appendResumeContent(entry)) {
        PERENNA_LOG_ERROR(kComponent, "appendResumeContent failed, transfer size might has error!");
        return "";
    }
    return newPath;
}

bool updateTransferStatistics(Helper::Stream& stream, BackupContext& context, const std::string& imagePath,
                              uint64_t closeValue, uint64_t resumeOffset, const std::string& closeText)
{
    uint64_t transferSize = 0;
    uint64_t dedupSize = 0;
    stream.checkpoint(closeValue, closeText, transferSize, dedupSize);
    uint64_t transferred = 0;
    uint64_t postDeduped = 0;
    uint64_t compressed = 0;
    Json::Value statistics;
    if (stream.getStatistics(statistics)) {
        transferred = statistics["transferred_size"].asUInt64();
        postDeduped = statistics["post_deduped_size"].asUInt64();
        compressed = statistics["compressed_data_size"].asUInt64();
    }
    return context.updateContentCheckpointInfo(imagePath, resumeOffset, transferSize, dedupSize, transferred,
                                               postDeduped, compressed);
}

} // namespace ImageHelper
