/*
 * Keeps the state of one running backup (event, snapshot, resume record, progress, last error)
 * under _mutex, with writes to SystemDB for what a resumed run needs. initResumeInfo() or
 * loadResumeInfo() sets up the resume record with an entry per image to upload.
 * appendResumeContent() then adds a record for a file, and recordFile() fills in its counters and
 * end offset. After an interruption applyResumeTask() settles where each image goes on, and
 * walkCheckpointedImages() adds up the files that count. Helpers that take no lock rely on their
 * caller holding it.
 */
#include "state/backup_context.h"

#include <perenna-client/base/component_log.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "records/image_helper.h"
#include "records/snapshot_image_names.h"
#include "state/backup_data_manager.h"
#include "state/locked_accessors.h"
#include "system-db/system_db.h"

using orvik::threads::MutexLock;

namespace {

constexpr const char* kComponent = "running_task_backup";

// Once _errorInfo holds one of these, setErrorInfo() keeps it against later errors. The match is
// on the exact text. The size must equal the number of entries: a larger one would leave null
// pointers at the end, which std::find would compare with a std::string.
constexpr std::array<const char*, 13> kStickyErrors = {
    "orvik::exception::QuotaExceeded",
    "Vyre::Agent::SnapshotFailed",
    "Vyre::Agent::NoCustomeVolumeMatch",
    "Vyre::Agent::KextInitFailed",
    "Vyre::Agent::NoFullDiskAccess",
    "Vyre::Agent::SecureTokenAccessFailed",
    "Vyre::Agent::SnapshotNoEnoughSpace",
    "orvik::exception::NoSpace",
    "orvik::exception::server::AgentCapabilitiesNotSupported",
    "Vyre::Agent::SnapshotNoFoundToRename",
    "Vyre::Agent::VolumeOrFileCorrupt",
    "Vyre::Agent::HfsNotMount",
    "OVX::LockVersionFailed",
};

// The stream counters of the resume content and the matching per-file members of an "image_infos" entry.
constexpr std::array<const char*, 5> kStreamCounters = {"stream_transfer", "stream_dedup", "stream_network_transferred",
                                                        "stream_post_deduped", "stream_compressed"};
// Paired by index with kStreamCounters, ImageSums::sizes, the `latest` array of recordFile() and
// the outputs of getImageTransferSizes(). A change of order has to be made in all of them, and
// sumCheckpointedSizes() reads 0, 1 and 2 by number.
constexpr std::array<const char*, 5> kEntryCounters = {"transfer_size", "dedup_size", "network_transferred_size",
                                                       "post_deduped_size", "compressed_data_size"};
// The image offsets an entry's counters cover: from where its file was opened to its last record.
constexpr const char* kStartOffset = "start_offset";
constexpr const char* kEndOffset = "end_offset";

// -1 stands for no file yet: openImage() counts up before it stores, so the first open gets number
// 0. takeUpAfterLastCheckpoint() goes back to the same -1 and offset 0 when nothing of an image is
// confirmed.
ResumeImageInfo newResumeImage()
{
    ResumeImageInfo info;
    info.checkpoint_number = -1;
    info.open_number = -1;
    info.retry_count = 0;
    info.offset = 0;
    info.using_dedup_resume = false;
    info.has_full_backup = true;
    return info;
}

// A missing member, a negative number or a string counts as 0, so records that lack a counter can
// still be added up. The const access does not create the member it looks for.
uint64_t counterOf(const Json::Value& object, const char* member)
{
    const Json::Value& value = object[member];
    return value.isUInt64() ? value.asUInt64() : 0;
}

} // namespace

// The five sums of one image, in the order of kEntryCounters; walkCheckpointedImages() starts a
// fresh one for each image.
struct BackupContext::ImageSums {
    std::array<uint64_t, 5> sizes{};
};

// The members read and written alone.
PERENNA_LOCKED_GETTER(BackupContext, BackupPlan, getPolicy, _event.plan)
PERENNA_LOCKED_GETTER(BackupContext, BackupRestoreEvent, getEvent, _event)
PERENNA_LOCKED_GETTER(BackupContext, SnapshotInfo, getSnapshotInfo, _snapshot)
PERENNA_LOCKED_ACCESSORS(BackupContext, std::string, const std::string&, getPipelineStatus, setPipelineStatus,
                         _pipelineStatus)
PERENNA_LOCKED_SETTER(BackupContext, uint64_t, setTotalSize, _totalSize)
PERENNA_LOCKED_GETTER(BackupContext, ResumeInfo, getResumeInfo, _resume)
PERENNA_LOCKED_GETTER(BackupContext, BackupErrorInfo, getErrorInfo, _errorInfo)

int BackupContext::setEvent(const BackupRestoreEvent& event, bool persist)
{
    MutexLock lock(_mutex);
    // The database goes first: when the write fails, _event keeps its old value and memory does
    // not run ahead of the table. Without `persist` just the copy in memory changes.
    if (persist && SystemDB::addBackupRestoreEvent(event) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update system db failed");
        return -1;
    }
    _event = event;
    return 0;
}

int BackupContext::setSnapshotInfo(const SnapshotInfo& snapshot, bool persist)
{
    MutexLock lock(_mutex);
    // Same order as in setEvent(): a failed write leaves _snapshot as it was.
    if (persist && SystemDB::updateSnapshot(snapshot) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update system db failed");
        return -1;
    }
    _snapshot = snapshot;
    return 0;
}

// The resume record is updated before the figures that are shown: when its write fails,
// _transferredSize and BackupDataManager stay at the previous value, and the next call tries again
// with its own.
void BackupContext::updateTransferProgress(uint64_t value)
{
    MutexLock lock(_mutex);
    _resume.transfer.setCurrent(value);
    if (SystemDB::updateResumeTransferSize(_resume.running_task_id, _resume.transfer) != 0) {
        PERENNA_LOG_WARNING(kComponent, "fail to update resume transfer");
        return;
    }
    // The display value may exceed the planned total, so it is capped: 120 of 100 is reported as
    // 100. After resetForFullBackup() the total is 0, and so is the reported size until
    // setTotalSize() is called.
    _transferredSize = std::min(_resume.transfer.display, _totalSize);
    BackupDataManager::getInstance().updateProgress(_transferredSize, _totalSize);
}

void BackupContext::updateDeltaProgress(uint64_t value)
{
    MutexLock lock(_mutex);
    _resume.delta_upload.setCurrent(value);
    if (SystemDB::updateResumeDeltaSize(_resume.running_task_id, _resume.delta_upload) != 0) {
        PERENNA_LOG_WARNING(kComponent, "fail to update resume delta");
        return;
    }
    BackupDataManager::getInstance().setDeltaUpload(_resume.delta_upload.display);
}

// Called with _mutex held. The delta size is written first, so false can also mean that it was
// stored and the transfer size was not.
bool BackupContext::writeDeltaAndTransfer()
{
    if (SystemDB::updateResumeDeltaSize(_resume.running_task_id, _resume.delta_upload) != 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to update resume delta");
        return false;
    }
    if (SystemDB::updateResumeTransferSize(_resume.running_task_id, _resume.transfer) != 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to update resume transfer");
        return false;
    }
    return true;
}

// Both counters take the step and are stored under one lock, so no updateTransferProgress() or
// updateDeltaProgress() of another thread falls between the step and the write.
bool BackupContext::checkpointProgress()
{
    MutexLock lock(_mutex);
    _resume.delta_upload.checkpoint();
    _resume.transfer.checkpoint();
    return writeDeltaAndTransfer();
}

bool BackupContext::resetProgressForNewStream()
{
    MutexLock lock(_mutex);
    _resume.delta_upload.resume();
    _resume.transfer.resume();
    return writeDeltaAndTransfer();
}

Json::Value BackupContext::getProgress()
{
    MutexLock lock(_mutex);
    Json::Value progress;
    // A total of 0, as before the size is known, gives 0.0 instead of a division by zero.
    // Otherwise it is a percentage: 50 displayed of 200 gives 25.0.
    progress["total_progress"] =
        _totalSize == 0 ? 0.0 : 100.0 * static_cast<double>(_resume.transfer.display) / static_cast<double>(_totalSize);
    progress["delta_size"] = Json::UInt64(_resume.delta_upload.display);
    return progress;
}

// Needs the event and the snapshot set before it, since it takes the task id from one and the
// images from the other. It does not empty image_info_map first, so a second call on the same
// context would meet its own entries and fail as a repeat.
bool BackupContext::initResumeInfo()
{
    MutexLock lock(_mutex);
    _resume.running_task_id = _event.running_task_id;
    for (const auto& image : _snapshot.disk_images) {
        if (!image.need_upload) {
            continue;
        }
        const std::string uuid = ImageHelper::getImageUuid(image.image_name);
        // The map has one entry per uuid. Two images with the same uuid would share one offset and
        // one checkpoint number, and each would overwrite the other's resume point.
        if (_resume.image_info_map.count(uuid) != 0) {
            PERENNA_LOG_ERROR(kComponent, "Event info: %s", _event.toLogText().c_str());
            PERENNA_LOG_ERROR(kComponent, "Repeat image name: %s, it's not allowed", image.image_name.c_str());
            return false;
        }
        _resume.image_info_map[uuid] = newResumeImage();
    }
    for (const char* counter : kStreamCounters) {
        _resume.content[counter] = 0;
    }
    // Stays null until appendResumeContent() adds the first file, which is why the readers test
    // isObject() before they look up an image.
    _resume.content["image_infos"] = Json::Value();
    // Checked before the insert, so a run without images leaves no resume record behind.
    if (_resume.image_info_map.empty()) {
        PERENNA_LOG_ERROR(kComponent, "No image need to backup, something strange");
        return false;
    }
    if (SystemDB::addResumeInfo(_resume) != 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to add resume info");
        return false;
    }
    return true;
}

// Called with _mutex held. Images already in the map keep their offset and checkpoint: with A
// stored and A and B in the snapshot, A stays as it is, B starts from newResumeImage() and `added`
// becomes true. Entries of images that have left the snapshot remain, and they are enough to pass
// the check for an empty map.
bool BackupContext::addMissingResumeImages(bool& added)
{
    added = false;
    for (const auto& image : _snapshot.disk_images) {
        if (!image.need_upload) {
            continue;
        }
        const std::string uuid = ImageHelper::getImageUuid(image.image_name);
        if (_resume.image_info_map.count(uuid) != 0) {
            PERENNA_LOG_INFO(kComponent, "Image name '%s' appeared in the last device spec", image.image_name.c_str());
            continue;
        }
        _resume.image_info_map[uuid] = newResumeImage();
        added = true;
    }
    if (_resume.image_info_map.empty()) {
        PERENNA_LOG_ERROR(kComponent, "No image need to backup, something strange");
        return false;
    }
    return true;
}

bool BackupContext::mergeResumeImages()
{
    MutexLock lock(_mutex);
    bool added = false;
    if (!addMissingResumeImages(added)) {
        return false;
    }
    // Without a new image the stored map is still right, and the write is spared.
    return !added || writeImageInfoMap("update image_info_map failed");
}

bool BackupContext::loadResumeInfo(uint64_t runningTaskId)
{
    MutexLock lock(_mutex);
    // Read into a local first, so a failed query does not leave _resume half filled or emptied.
    ResumeInfo stored;
    if (SystemDB::getResumeInfo(runningTaskId, stored) != 0) {
        PERENNA_LOG_ERROR(kComponent, "fail to get resume info with running task id %llu",
                          static_cast<unsigned long long>(runningTaskId));
        return false;
    }
    _resume = std::move(stored);
    return true;
}

bool BackupContext::setHasFullBackup(bool value)
{
    MutexLock lock(_mutex);
    _resume.has_full_backup = value;
    if (SystemDB::updateResumeHasFullBackup(_resume.running_task_id, value) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update has_full_backup failed");
        return false;
    }
    return true;
}

// Sets the flag of one image inside the map, apart from the flag of the whole run that
// setHasFullBackup() stores. An unknown uuid is refused rather than added, since an entry made
// here would lack the start values of newResumeImage().
bool BackupContext::setImageHasFullBackup(const std::string& imageUuid, bool value)
{
    MutexLock lock(_mutex);
    auto found = _resume.image_info_map.find(imageUuid);
    if (found == _resume.image_info_map.end()) {
        PERENNA_LOG_ERROR(kComponent, "image not in image_info_map: %s", imageUuid.c_str());
        return false;
    }
    found->second.has_full_backup = value;
    return writeImageInfoMap("update image_info_map failed");
}

bool BackupContext::writeImageInfoMap(const char* failureText)
{
    if (SystemDB::updateResumeImageInfoMap(_resume) != 0) {
        PERENNA_LOG_ERROR(kComponent, "%s", failureText);
        return false;
    }
    return true;
}

bool BackupContext::writeContent(const char* failureText)
{
    if (SystemDB::updateResumeContent(_resume) != 0) {
        PERENNA_LOG_ERROR(kComponent, "%s", failureText);
        return false;
    }
    return true;
}

// Text for error lines: uuids joined as "a, b", or "{ }" for an empty map, so that the line shows
// what was there when a lookup failed.
std::string BackupContext::imageMapKeys() const
{
    if (_resume.image_info_map.empty()) {
        return "{ }";
    }
    std::string keys;
    for (const auto& [uuid, info] : _resume.image_info_map) {
        keys += keys.empty() ? uuid : ", " + uuid;
    }
    return keys;
}

bool BackupContext::openImage(const std::string& imageUuid)
{
    MutexLock lock(_mutex);
    auto found = _resume.image_info_map.find(imageUuid);
    if (found == _resume.image_info_map.end()) {
        PERENNA_LOG_ERROR(kComponent, "fail to open image '%s', uuid in image_info_map %s", imageUuid.c_str(),
                          imageMapKeys().c_str());
        return false;
    }
    // Stored at once, so a resumed process goes on counting from here and does not use the same
    // number twice.
    ++found->second.open_number;
    return writeImageInfoMap("update image_info_map failed");
}

// The length comes from the device spec and the offset from the resume map, and both must know the
// image. `length` may already be set when the second lookup fails, so the outputs count only when
// the result is true.
bool BackupContext::getImageResumePoint(const std::string& imagePath, uint64_t& offset, uint64_t& length,
                                        bool& usingDedupResume)
{
    MutexLock lock(_mutex);
    const std::string uuid = ImageHelper::getImageUuid(imagePath);
    const auto& images = _snapshot.device_spec.images;
    // Compared by uuid, so the path of a later file of the image finds the spec although the file
    // names differ.
    const auto spec = std::find_if(images.begin(), images.end(), [&](const ImageLengthInfo& image) {
        return ImageHelper::getImageUuid(image.image_name) == uuid;
    });
    if (spec == images.end()) {
        return false;
    }
    length = spec->length;
    const auto found = _resume.image_info_map.find(uuid);
    if (found == _resume.image_info_map.end()) {
        return false;
    }
    offset = found->second.offset;
    usingDedupResume = found->second.using_dedup_resume;
    return true;
}

// Settles the resume point of every image in the map from the server's answer. The file the answer
// names goes on where the server says, inside it when still open or after it when closed. The
// other images fall back to their last checkpointed file. An answer that is no object or has no
// value names nothing, and then all images fall back.
bool BackupContext::applyResumeTask(const Json::Value& task)
{
    MutexLock lock(_mutex);
    const bool named = task.isObject() && task["has_value"].asBool();
    const std::string path = named ? task["path"].asString() : std::string();
    const std::string namedUuid = named ? ImageHelper::getImageUuid(path) : std::string();
    bool namedImageFound = false;
    if (named) {
        if (_resume.image_info_map.count(namedUuid) == 0) {
            PERENNA_LOG_ERROR(kComponent, "image not in image_info_map: %s", path.c_str());
            return false;
        }
        for (const auto& image : _snapshot.disk_images) {
            if (!image.need_upload) {
                continue;
            }
            const std::string imageUuid = ImageHelper::getImageUuid(image.image_name);
            if (_resume.image_info_map.count(imageUuid) == 0) {
                PERENNA_LOG_ERROR(kComponent, "image not in image_info_map: %s", image.image_name.c_str());
                return false;
            }
            // A named image that is in the map but not among those to upload is no error:
            // namedImageFound stays false and the image falls back like the others.
            if (imageUuid == namedUuid) {
                namedImageFound = true;
                break;
            }
        }
    }
    // A stopped stream's record of its open file is no checkpoint: an image goes on inside or after that file only
    // where the server says it holds it.
    bool mapChanged = false;
    bool contentChanged = false;
    for (auto& [uuid, image] : _resume.image_info_map) {
        if (namedImageFound && uuid == namedUuid) {
            // A missing or malformed offset counts as 0, so the file is sent from its start rather
            // than from a guessed place.
            const uint64_t offset = task["offset"].isUInt64() ? task["offset"].asUInt64() : 0;
            if (!task["closed"].asBool()) {
                image.offset = offset;
                image.using_dedup_resume = true;
                // The call stands left of || so that it runs even when contentChanged is already
                // true; the other way round it would be skipped. The same goes for the call at the
                // end of the loop.
                contentChanged = keepCountsBelow(path, offset) || contentChanged;
                continue;
            }
            // When the closed file has no usable record here, this returns false and the image
            // falls through to its last checkpoint.
            if (takeUpAfterClosedFile(path, offset, image)) {
                contentChanged = true;
                continue;
            }
        }
        mapChanged = takeUpAfterLastCheckpoint(uuid, image) || mapChanged;
    }
    // The branches for the named image change its entry without setting mapChanged, so `named`
    // alone is reason enough to write the map.
    if ((named || mapChanged) && !writeImageInfoMap("update resume image info map failed")) {
        return false;
    }
    return !contentChanged || writeContent("applyResumeTask update resume content failed");
}

// Accepts the server's word that a file is closed as its checkpoint. It needs a record with an end
// offset, which recordFile() writes; without one it changes nothing and returns false.
bool BackupContext::takeUpAfterClosedFile(const std::string& filePath, uint64_t closedAt, ResumeImageInfo& image)
{
    Json::Value* entry = fileEntry(filePath);
    if (entry == nullptr || !entry->isMember(kEndOffset)) {
        return false;
    }
    // The smaller offset wins, so nothing is skipped that either side does not know of. With a
    // record up to 450, a file closed at 500 resumes at 450 with its counts whole, and one closed
    // at 400 resumes at 400 with its counts cut to match.
    const uint64_t offset = std::min(closedAt, counterOf(*entry, kEndOffset));
    keepCountsBelow(filePath, offset);
    (*entry)["has_checkpoint"] = true;
    image.checkpoint_number = ImageHelper::getImageSequence(filePath);
    image.offset = offset;
    image.using_dedup_resume = false;
    return true;
}

// Returns whether the image's map entry changed, so that the caller writes only when needed.
// recordStoppedFile() moves the checkpoint number and offset to a file nobody has confirmed, and
// this takes them back to the last confirmed one.
bool BackupContext::takeUpAfterLastCheckpoint(const std::string& imageUuid, ResumeImageInfo& image)
{
    const bool wasDedupResume = image.using_dedup_resume;
    image.using_dedup_resume = false;
    const Json::Value& infos = _resume.content["image_infos"];
    const Json::Value& entries = infos.isObject() ? infos[imageUuid] : Json::Value::nullSingleton();
    // With no file recorded, or the last one checkpointed, the stored offset already holds, and
    // only the dedup flag may have changed.
    if (!entries.isArray() || entries.empty() || entries[entries.size() - 1]["has_checkpoint"].asBool()) {
        return wasDedupResume;
    }
    // From the file last opened along its bases, each of a file opened before it; a base that is no file of this
    // run ends the chain.
    const Json::Value* confirmed = nullptr;
    std::string basePath = entries[entries.size() - 1]["base_path"].asString();
    // Say file 1 is checkpointed up to 300, file 2 has base 1, file 3 has base 2, and neither 2
    // nor 3 is checkpointed. The search starts with 2 as the base, finds it unconfirmed, moves on
    // to 1 and stops there: checkpoint 1, offset 300. Files that are not on this chain are passed
    // over, even if checkpointed.
    for (Json::ArrayIndex at = entries.size() - 1; confirmed == nullptr && at > 0;) {
        const Json::Value& entry = entries[--at];
        if (entry["image_path"].asString() != basePath) {
            continue;
        }
        if (entry["has_checkpoint"].asBool()) {
            confirmed = &entry;
        }
        basePath = entry["base_path"].asString();
    }
    const int32_t checkpoint = image.checkpoint_number;
    const uint64_t offset = image.offset;
    if (confirmed != nullptr && confirmed->isMember(kEndOffset)) {
        image.checkpoint_number = ImageHelper::getImageSequence((*confirmed)["image_path"].asString());
        image.offset = counterOf(*confirmed, kEndOffset);
    } else {
        // Nothing of the image is confirmed, or not where: it is sent again from its start.
        image.checkpoint_number = -1;
        image.offset = 0;
    }
    return wasDedupResume || checkpoint != image.checkpoint_number || offset != image.offset;
}

// Finds the record of one file by its image name within the entries of its uuid, or null. The
// pointer leads into _resume.content, so it may be used only while the caller holds _mutex, and
// changes through it reach the database only with writeContent().
Json::Value* BackupContext::fileEntry(const std::string& filePath)
{
    Json::Value& infos = _resume.content["image_infos"];
    const std::string uuid = ImageHelper::getImageUuid(filePath);
    if (!infos.isObject() || !infos.isMember(uuid)) {
        return nullptr;
    }
    const std::string name = ImageHelper::getImageName(filePath);
    for (Json::Value& entry : infos[uuid]) {
        if (ImageHelper::getImageName(entry["image_path"].asString()) == name) {
            return &entry;
        }
    }
    return nullptr;
}

// Cuts a file's record back to the resume point so that bytes sent again are not counted twice.
// With a range from 100 to 500 and a resume at 200, 100 of 400 is kept: a transfer of 800 becomes
// 200 and the end offset 200. A resume point at or below the start leaves zero counts. Returns
// true only when the record changed.
bool BackupContext::keepCountsBelow(const std::string& filePath, uint64_t resumeOffset)
{
    Json::Value* entry = fileEntry(filePath);
    // A record of an earlier version says nothing of the range it counted.
    if (entry == nullptr || !entry->isMember(kStartOffset) || !entry->isMember(kEndOffset)) {
        return false;
    }
    const uint64_t start = counterOf(*entry, kStartOffset);
    const uint64_t end = counterOf(*entry, kEndOffset);
    // The stream goes on at or after the end of the range, so nothing in it is sent again and the
    // counts stay whole.
    if (resumeOffset >= end) {
        return false;
    }
    // The stream sends the rest from the resume point on and counts it again. Counts are not kept per offset, so the
    // part of the range below the resume point keeps its share of them.
    const uint64_t kept = resumeOffset > start ? resumeOffset - start : 0;
    const uint64_t counted = end > start ? end - start : 0;
    for (const char* counter : kEntryCounters) {
        // The product can pass 64 bits: 8 GiB counted times 4 GiB kept is 2 to the power of 65.
        // The division rounds down, and its result fits again because `kept` is below `counted`.
        const unsigned __int128 whole = counterOf(*entry, counter);
        (*entry)[counter] = Json::UInt64(counted == 0 ? 0 : static_cast<uint64_t>(whole * kept / counted));
    }
    (*entry)[kEndOffset] = Json::UInt64(start + kept);
    return true;
}

// To be called when a new stream starts counting from zero. recordFile() notices a new stream only
// by a smaller counter: with 1000 left over from the old one, a new stream first recorded at 1200
// would add 200 instead of 1200. The records of the files are kept.
bool BackupContext::clearResumeStreamInfo()
{
    MutexLock lock(_mutex);
    for (const char* counter : kStreamCounters) {
        _resume.content[counter] = 0;
    }
    return writeContent("clearResumeStreamInfo update resume content failed");
}

// Has to run before the file's first recordFile(), which fails for an image without an entry list,
// and after applyResumeTask(), which settles the offset that becomes the file's start.
bool BackupContext::appendResumeContent(const Json::Value& entry)
{
    MutexLock lock(_mutex);
    const std::string uuid = ImageHelper::getImageUuid(entry["image_path"].asString());
    Json::Value& infos = _resume.content["image_infos"];
    if (!infos.isObject() || !infos.isMember(uuid)) {
        infos[uuid] = Json::Value(Json::arrayValue);
    }
    // The file is written from the image's resume point on.
    const auto image = _resume.image_info_map.find(uuid);
    Json::Value& appended = infos[uuid].append(entry);
    appended[kStartOffset] = Json::UInt64(image != _resume.image_info_map.end() ? image->second.offset : 0);
    return writeContent("appendResumeContent update resume content failed");
}

bool BackupContext::hasResumeEntry(const std::string& filePath)
{
    MutexLock lock(_mutex);
    return fileEntry(filePath) != nullptr;
}

// The five counts are totals of the stream so far, not of this file; recordFile() works out the
// file's share.
bool BackupContext::updateContentCheckpointInfo(const std::string& imagePath, uint64_t offset, uint64_t transfer,
                                                uint64_t dedup, uint64_t networkTransferred, uint64_t postDeduped,
                                                uint64_t compressed)
{
    MutexLock lock(_mutex);
    return recordFile(imagePath, offset, {transfer, dedup, networkTransferred, postDeduped, compressed}, true);
}

// Keeps the counts of a file that was cut off, but without the checkpoint mark, so
// walkCheckpointedImages() leaves it out unless takeUpAfterClosedFile() marks it later.
bool BackupContext::recordStoppedFile(const std::string& imagePath, uint64_t offset, uint64_t transfer, uint64_t dedup,
                                      uint64_t networkTransferred, uint64_t postDeduped, uint64_t compressed)
{
    MutexLock lock(_mutex);
    return recordFile(imagePath, offset, {transfer, dedup, networkTransferred, postDeduped, compressed}, false);
}

// Moves the image's resume point to this file and offset, then credits the file with what the
// stream counted since the previous record. The map is written before the content, so false can
// mean that the resume point was stored and the counts were not.
bool BackupContext::recordFile(const std::string& imagePath, uint64_t offset, const std::array<uint64_t, 5>& latest,
                               bool checkpointed)
{
    const std::string uuid = ImageHelper::getImageUuid(imagePath);
    auto found = _resume.image_info_map.find(uuid);
    if (found == _resume.image_info_map.end()) {
        PERENNA_LOG_ERROR(kComponent, "fail to checkpoint image '%s', uuid in image_info_map %s", imagePath.c_str(),
                          imageMapKeys().c_str());
        return false;
    }
    found->second.checkpoint_number = ImageHelper::getImageSequence(imagePath);
    found->second.offset = offset;
    if (!writeImageInfoMap("update image_info_map failed")) {
        return false;
    }
    std::array<uint64_t, 5> increments{};
    for (size_t i = 0; i < latest.size(); ++i) {
        // The difference to the last stored total: after 1000, a total of 1500 adds 500, while 300
        // can only come from a new stream and adds 300.
        const uint64_t previous = counterOf(_resume.content, kStreamCounters[i]);
        // A counter below the previous one belongs to a new stream, counted from zero.
        increments[i] = latest[i] >= previous ? latest[i] - previous : latest[i];
    }
    Json::Value& infos = _resume.content["image_infos"];
    if (!infos.isObject() || !infos.isMember(uuid)) {
        PERENNA_LOG_ERROR(kComponent, "Why checkpoint but dont have resume info?");
        return false;
    }
    if (Json::Value* entry = fileEntry(imagePath)) {
        for (size_t i = 0; i < increments.size(); ++i) {
            (*entry)[kEntryCounters[i]] = Json::UInt64(counterOf(*entry, kEntryCounters[i]) + increments[i]);
        }
        (*entry)[kEndOffset] = Json::UInt64(offset);
        if (checkpointed) {
            (*entry)["has_checkpoint"] = true;
        }
    }
    // The new totals replace the old ones only after the increments are taken, and become the base
    // of the next record's difference.
    for (size_t i = 0; i < latest.size(); ++i) {
        _resume.content[kStreamCounters[i]] = Json::UInt64(latest[i]);
    }
    return writeContent("updateContentCheckpointInfo update resume content failed");
}

// Calls onImage once per image that has file records and is in the device spec, with zero sums if
// nothing counts. Only the chain of bases from the last file is added up, so a file given up on
// the way does not count: with 4 based on 2 and 2 on 1, file 3 is skipped and 4, 2 and 1 are
// summed.
void BackupContext::walkCheckpointedImages(const std::function<void(const std::string&, const ImageSums&)>& onImage)
{
    const Json::Value& infos = _resume.content["image_infos"];
    if (!infos.isObject()) {
        return;
    }
    const auto& specImages = _snapshot.device_spec.images;
    for (const auto& uuid : infos.getMemberNames()) {
        // Records outlive their image in the resume content, so an image that is no longer in the
        // device spec has to be sorted out here or it would inflate the totals.
        const bool inRun = std::any_of(specImages.begin(), specImages.end(), [&](const ImageLengthInfo& image) {
            return ImageHelper::getImageUuid(image.image_name) == uuid;
        });
        if (!inRun) {
            PERENNA_LOG_INFO(kComponent,
                             "image '%s' is not backup during backup(maybe external device remove and resume?)",
                             uuid.c_str());
            continue;
        }
        const Json::Value& entries = infos[uuid];
        ImageSums sums;
        if (entries.isArray() && !entries.empty()) {
            // An open that failed before its entry was added still used up its number: the chain starts at the last
            // file's own number, not at the count of entries.
            int64_t expected = ImageHelper::getImageSequence(entries[entries.size() - 1]["image_path"].asString());
            for (Json::ArrayIndex at = entries.size(); at-- > 0;) {
                const Json::Value& entry = entries[at];
                const std::string imagePath = entry["image_path"].asString();
                if (ImageHelper::getImageSequence(imagePath) != expected || !entry["has_checkpoint"].asBool()) {
                    continue;
                }
                for (size_t i = 0; i < kEntryCounters.size(); ++i) {
                    sums.sizes[i] += counterOf(entry, kEntryCounters[i]);
                }
                const std::string basePath = entry["base_path"].asString();
                if (basePath.empty()) {
                    break;
                }
                expected = ImageHelper::getImageSequence(basePath);
                // The chain is followed by sequence number alone. A base with another device
                // identifier ends it, because its number could by chance match an unrelated file
                // in this list.
                if (ImageHelper::getDeviceIdentifier(imagePath) != ImageHelper::getDeviceIdentifier(basePath)) {
                    break;
                }
            }
        }
        onImage(uuid, sums);
    }
}

void BackupContext::sumCheckpointedSizes(uint64_t& transfer, uint64_t& dedup, uint64_t& networkTransferred)
{
    MutexLock lock(_mutex);
    // The callback adds to the outputs image by image, so they must start from zero whatever the
    // caller passed in.
    transfer = 0;
    dedup = 0;
    networkTransferred = 0;
    walkCheckpointedImages([&](const std::string&, const ImageSums& sums) {
        transfer += sums.sizes[0];
        dedup += sums.sizes[1];
        networkTransferred += sums.sizes[2];
    });
}

// Gives the same sums as sumCheckpointedSizes(), but per image: each output is an object from uuid
// to size. They start as empty objects, so a run without records gives {} and not null.
void BackupContext::getImageTransferSizes(Json::Value& transfer, Json::Value& dedup, Json::Value& networkTransferred,
                                          Json::Value& postDeduped, Json::Value& compressed)
{
    MutexLock lock(_mutex);
    const std::array<Json::Value*, 5> outputs = {&transfer, &dedup, &networkTransferred, &postDeduped, &compressed};
    for (Json::Value* output : outputs) {
        *output = Json::Value(Json::objectValue);
    }
    walkCheckpointedImages([&](const std::string& uuid, const ImageSums& sums) {
        for (size_t i = 0; i < outputs.size(); ++i) {
            (*outputs[i])[uuid] = Json::UInt64(sums.sizes[i]);
        }
    });
}

// Taken from the device spec alone, so images appear here even before any file of theirs is
// recorded.
void BackupContext::getImageUsedSizes(Json::Value& usedSizes)
{
    MutexLock lock(_mutex);
    usedSizes = Json::Value(Json::objectValue);
    for (const auto& image : _snapshot.device_spec.images) {
        usedSizes[ImageHelper::getImageUuid(image.image_name)] = Json::UInt64(image.original_used_length);
    }
}

// Marks the first interval with this path and stores the whole snapshot record. An unknown path is
// logged and returns false without a write.
bool BackupContext::setVolumeFailed(const std::string& intervalPath)
{
    MutexLock lock(_mutex);
    for (auto& image : _snapshot.disk_images) {
        for (auto& interval : image.intervals) {
            if (interval.path != intervalPath) {
                continue;
            }
            interval.type = 4;
            if (SystemDB::updateSnapshot(_snapshot) != 0) {
                PERENNA_LOG_ERROR(kComponent, "update system db failed");
                return false;
            }
            return true;
        }
    }
    PERENNA_LOG_ERROR(kComponent, "fail to find path '%s' in disk_interval", intervalPath.c_str());
    return false;
}

bool BackupContext::updateSnapshotImage(const std::string& oldImagePath, const std::string& newImagePath)
{
    MutexLock lock(_mutex);
    // Without a successful rename in the record there is nothing new to store, so the database is
    // left alone.
    if (!updateSnapshotImageName(oldImagePath, newImagePath, _snapshot)) {
        return false;
    }
    if (SystemDB::updateSnapshot(_snapshot) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update system db failed");
        return false;
    }
    return true;
}

void BackupContext::setErrorInfo(const BackupErrorInfo& info)
{
    MutexLock lock(_mutex);
    // The error already held is tested, not the new one. After NoSpace a later error is dropped;
    // after an error that is not on the list the newest one replaces it. Only resetForFullBackup()
    // clears a sticky error here.
    const bool sticky =
        std::find(kStickyErrors.begin(), kStickyErrors.end(), _errorInfo.exception) != kStickyErrors.end();
    if (sticky) {
        PERENNA_LOG_INFO(kComponent, "already get known '%s', only insert activity log with '%s'",
                         _errorInfo.exception.c_str(), info.exception.c_str());
        return;
    }
    _errorInfo = info;
}

void BackupContext::markSnapshotTransitioned(const std::string& snapshotId)
{
    MutexLock lock(_mutex);
    _transitionedSnapshots.insert(snapshotId);
}

bool BackupContext::isSnapshotTransitioned(const std::string& snapshotId)
{
    MutexLock lock(_mutex);
    return _transitionedSnapshots.count(snapshotId) != 0;
}

std::vector<std::string> BackupContext::getTransitionedSnapshots()
{
    MutexLock lock(_mutex);
    // A copy, so the caller can go through the ids without the lock while other threads add more.
    // resetForFullBackup() does not empty the set.
    return {_transitionedSnapshots.begin(), _transitionedSnapshots.end()};
}

// Turns the run back to its beginning after the snapshot failed with `kind`: snapshot, event and,
// if there is one, the resume record. The resume record is read before the first write, so a
// failed query leaves the tables unchanged, though _snapshot and _event in memory are already
// altered. After -1 some of the tables may have been written.
int BackupContext::resetForFullBackup(int kind, const std::function<void()>& dropStream)
{
    MutexLock lock(_mutex);
    _snapshot.error = kind;
    _snapshot.status = "error";
    _event.snapshot_id = 0;
    _event.consistency_checked = false;
    _event.first_device_spec_uploaded = false;

    bool hasResume = false;
    if (SystemDB::hasResumeInfo(hasResume, _event.running_task_id) != 0) {
        PERENNA_LOG_ERROR(kComponent, "Failed to query ResumeInfo");
        return -1;
    }
    if (hasResume) {
        ResumeInfo stored;
        if (SystemDB::getResumeInfo(_event.running_task_id, stored) != 0) {
            PERENNA_LOG_ERROR(kComponent, "fail to get resume info with running task id %llu",
                              static_cast<unsigned long long>(_event.running_task_id));
            return -1;
        }
        // The stored record replaces the one in memory before the reset, so this also works in a
        // process that has not loaded it yet. The images stay in the map with their open and
        // checkpoint numbers; their progress, offset, retries and dedup flag start over.
        _resume = std::move(stored);
        _resume.total_progress = 0;
        _resume.delta_upload = ProgressSize();
        _resume.transfer = ProgressSize();
        _resume.has_full_backup = false;
        for (auto& [uuid, image] : _resume.image_info_map) {
            image.retry_count = 0;
            for (auto& [volume, progress] : image.volume_progress_infos) {
                progress = 0.0;
            }
            image.offset = 0;
            image.using_dedup_resume = false;
        }
    }
    _totalSize = 0;
    _transferredSize = 0;
    _errorInfo = BackupErrorInfo();

    if (SystemDB::updateSnapshot(_snapshot) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update snapshot_table failed");
        return -1;
    }
    _event.dedup_token_status = 4;
    // Runs with _mutex held, so it must not wait for a thread that is itself waiting to call into
    // this context. It comes after the snapshot is stored as failed and before the event is stored
    // without its snapshot id.
    dropStream();
    if (SystemDB::addBackupRestoreEvent(_event) != 0) {
        PERENNA_LOG_ERROR(kComponent, "update backup_restore_event_table failed");
        return -1;
    }
    if (hasResume) {
        if (SystemDB::updateResumeInfo(_resume) != 0) {
            PERENNA_LOG_ERROR(kComponent, "update resume_info_table failed");
            return -1;
        }
        // The run's flag is written by a call of its own, as in setHasFullBackup(), after the rest
        // of the record.
        if (SystemDB::updateResumeHasFullBackup(_resume.running_task_id, false) != 0) {
            PERENNA_LOG_ERROR(kComponent, "update has_full_backup failed");
            return -1;
        }
    }
    return 0;
}
