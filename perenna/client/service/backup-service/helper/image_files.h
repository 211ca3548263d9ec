// The repository files of an image backup: the upload workers open each through prepareImageFile, which picks the
// file and its base and tells the management server the new name, and record each checkpoint through
// updateTransferStatistics. The names themselves are those of records/image_helper.h.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>

class BackupContext;

namespace Helper {
class Stream;
} // namespace Helper

namespace ImageHelper {

// How the upload worker opens an image's next repository file.
enum ImageOpenMode : int32_t {
    // After a successful checkpoint in the same run: on the checkpointed file.
    OPEN_AFTER_CHECKPOINT = 0,
    // A resumed image with a resume offset: on the file of the checkpoint number.
    OPEN_RESUMED = 1,
    // An image without a resume offset: on the previous backup's base image.
    OPEN_ON_BASE_IMAGE = 2,
    // A deduplication resume: the interrupted file itself, reopened.
    OPEN_DEDUP_RESUME = 3,
};

// 2^min(n + 1, 10) + rand() % 3 seconds in steps of one second through the core sleep; returns once the service
// is asked to stop.
void backoffSleep(int32_t retry);
// The server calls retry time skew, temporary HTTP errors and other failures until the service stops; true when
// the server accepted.
bool renameImageOnServer(const std::string& versionUuid, const std::string& oldImagePath,
                         const std::string& newImagePath);
bool uploadSnapshotInfo(uint64_t runningTaskId, const Json::Value& mssqlInfo, const Json::Value& oracleInfo,
                        const Json::Value& snapshotInfo);
// Renames on the server and uploads the renamed device specification before the local snapshot row is written, so
// that a failed call is retried by the next one; true also for equal paths.
bool updateDeviceSpec(BackupContext& context, const std::string& oldImagePath, const std::string& newImagePath);
// Opens the image's next file on the stream; its path, or "" on failure (logged). Errors of the stream and the
// context are thrown on; a stop that ended its server calls throws Vyre::Agent::StopConditionMet.
std::string prepareImageFile(Helper::Stream& stream, BackupContext& context, const std::string& imageUuid,
                             int32_t mode);
// Checkpoints and closes the stream's open file and records the checkpoint with the stream's statistics.
bool updateTransferStatistics(Helper::Stream& stream, BackupContext& context, const std::string& imagePath,
                              uint64_t closeValue, uint64_t resumeOffset, const std::string& closeText);
std::string joinWithComma(const std::string& accumulated, const std::string& next);

} // namespace ImageHelper
