// The state of one running backup: its event, snapshot record, resume record, progress, pipeline status and error.
// What must survive a restart is written through to the system database inside the context's lock; getters hand
// out copies. A failed write is logged and reported through the result, never thrown.
#pragma once

#include <json/value.h>

#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "orvik/threads/annotated_mutex.h"
#include "records/backup_plan.h"
#include "records/backup_restore_event.h"
#include "records/resume_info.h"
#include "records/snapshot_info.h"

struct BackupErrorInfo {
    int error_no = 0;
    std::string error_msg;
    // The full class name of the exception.
    std::string exception;
};

class BackupContext {
public:
    BackupContext() = default;
    BackupContext(const BackupContext&) = delete;
    BackupContext& operator=(const BackupContext&) = delete;

    BackupPlan getPolicy();
    // With persist the row is written first; a failed write keeps the held event and gives -1.
    int setEvent(const BackupRestoreEvent& event, bool persist);
    BackupRestoreEvent getEvent();
    int setSnapshotInfo(const SnapshotInfo& snapshot, bool persist);
    SnapshotInfo getSnapshotInfo();
    void setPipelineStatus(const std::string& status);
    std::string getPipelineStatus();

    void setTotalSize(uint64_t size);
    void updateTransferProgress(uint64_t value);
    void updateDeltaProgress(uint64_t value);
    bool checkpointProgress();
    bool resetProgressForNewStream();
    // {"total_progress": percent of the total, "delta_size": bytes}.
    Json::Value getProgress();

    bool initResumeInfo();
    bool mergeResumeImages();
    bool loadResumeInfo(uint64_t runningTaskId);
    ResumeInfo getResumeInfo();
    bool setHasFullBackup(bool value);
    bool setImageHasFullBackup(const std::string& imageUuid, bool value);
    bool openImage(const std::string& imageUuid);
    bool getImageResumePoint(const std::string& imagePath, uint64_t& offset, uint64_t& length, bool& usingDedupResume);
    // Sets where each image goes on from what a resumed stream's server holds: inside the file the answer names
    // open, after the one it names closed, else after the image's last checkpoint, or from its start.
    bool applyResumeTask(const Json::Value& task);
    bool clearResumeStreamInfo();
    bool appendResumeContent(const Json::Value& entry);
    // Whether the resume content holds the file's entry, which its open's answer makes.
    bool hasResumeEntry(const std::string& filePath);
    // A checkpoint the server committed: the file counts and the image goes on after it.
    bool updateContentCheckpointInfo(const std::string& imagePath, uint64_t offset, uint64_t transfer, uint64_t dedup,
                                     uint64_t networkTransferred, uint64_t postDeduped, uint64_t compressed);
    // The same record of the file a stopped stream left open. The server has committed none of it, so the file is
    // not marked checkpointed: only the resume task says how much of it the server holds.
    bool recordStoppedFile(const std::string& imagePath, uint64_t offset, uint64_t transfer, uint64_t dedup,
                           uint64_t networkTransferred, uint64_t postDeduped, uint64_t compressed);
    void sumCheckpointedSizes(uint64_t& transfer, uint64_t& dedup, uint64_t& networkTransferred);
    void getImageTransferSizes(Json::Value& transfer, Json::Value& dedup, Json::Value& networkTransferred,
                               Json::Value& postDeduped, Json::Value& compressed);
    void getImageUsedSizes(Json::Value& usedSizes);

    bool setVolumeFailed(const std::string& intervalPath);
    bool updateSnapshotImage(const std::string& oldImagePath, const std::string& newImagePath);

    // Keeps a stored error of the sticky kinds.
    void setErrorInfo(const BackupErrorInfo& info);
    BackupErrorInfo getErrorInfo();

    // The snapshots the upload turned to incremental tracking in this run. The driver refuses a second transition,
    // so the clean-up after the run asks only for the others.
    void markSnapshotTransitioned(const std::string& snapshotId);
    bool isSnapshotTransitioned(const std::string& snapshotId);
    std::vector<std::string> getTransitionedSnapshots();

    // Drops the resume state so that the next attempt takes a new snapshot and backs up in full; the kind (1
    // snapshot missing, 2 device specification inconsistent, 3 agent version incompatible) becomes the snapshot's
    // error. dropStream releases the run's repository stream once the snapshot row is written, before the event
    // row; a reset that fails earlier keeps the stream. It runs under the context's lock and must not call back
    // into the context. 0 or -1.
    int resetForFullBackup(int kind, const std::function<void()>& dropStream);

private:
    struct ImageSums;

    bool writeImageInfoMap(const char* failureText) ORVIK_REQUIRES(_mutex);
    bool writeContent(const char* failureText) ORVIK_REQUIRES(_mutex);
    bool writeDeltaAndTransfer() ORVIK_REQUIRES(_mutex);
    bool addMissingResumeImages(bool& added) ORVIK_REQUIRES(_mutex);
    // The first "image_infos" entry of the file's image with the file's name; null when there is none.
    Json::Value* fileEntry(const std::string& filePath) ORVIK_REQUIRES(_mutex);
    // Scales the counters of the file's entry to the part of its counted range below the resume offset; true when
    // the content changed.
    bool keepCountsBelow(const std::string& filePath, uint64_t resumeOffset) ORVIK_REQUIRES(_mutex);
    // The image goes on in a new file on the one the server closed, from no further than the file's record reaches;
    // false when the file has no record of where it ends.
    bool takeUpAfterClosedFile(const std::string& filePath, uint64_t closedAt, ResumeImageInfo& image)
        ORVIK_REQUIRES(_mutex);
    // The image goes on after the last file of its chain that a checkpoint closed, or from its start when there is
    // none; true when that moved its resume point.
    bool takeUpAfterLastCheckpoint(const std::string& imageUuid, ResumeImageInfo& image) ORVIK_REQUIRES(_mutex);
    bool recordFile(const std::string& imagePath, uint64_t offset, const std::array<uint64_t, 5>& latest,
                    bool checkpointed) ORVIK_REQUIRES(_mutex);
    std::string imageMapKeys() const ORVIK_REQUIRES(_mutex);
    void walkCheckpointedImages(const std::function<void(const std::string&, const ImageSums&)>& onImage)
        ORVIK_REQUIRES(_mutex);

    orvik::threads::Mutex _mutex;
    SnapshotInfo _snapshot ORVIK_GUARDED_BY(_mutex);
    BackupRestoreEvent _event ORVIK_GUARDED_BY(_mutex);
    uint64_t _totalSize ORVIK_GUARDED_BY(_mutex) = 0;
    uint64_t _transferredSize ORVIK_GUARDED_BY(_mutex) = 0;
    ResumeInfo _resume ORVIK_GUARDED_BY(_mutex);
    std::string _pipelineStatus ORVIK_GUARDED_BY(_mutex);
    BackupErrorInfo _errorInfo ORVIK_GUARDED_BY(_mutex);
    std::set<std::string> _transitionedSnapshots ORVIK_GUARDED_BY(_mutex);
};
